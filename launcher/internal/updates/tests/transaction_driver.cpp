// Runs one step of an update on an installation, as the launcher and the update helper do, so
// that tests can run it in a process of its own (and kill it):
//
//   launcher_transaction_driver prepare ROOT STAGE IDENTITY STATE
//       prepares the update of the stage (IDENTITY: {"size", "sha256", "source_revision",
//       "runtime_sha256", "manifest_sha256"}) for the player state folder STATE as the launcher
//       does before it starts the helper
//   launcher_transaction_driver prepare ROOT STAGE IDENTITY
//       the same without a player state: the journal that earlier launchers left when a
//       preparation was cut short before it named the player state
//   launcher_transaction_driver apply ROOT
//   launcher_transaction_driver rollback ROOT
//   launcher_transaction_driver recover ROOT
//       recovers the installation as the update helper that the launcher starts at its start
//       does (without starting the launcher again)
//   launcher_transaction_driver open ROOT
//       opens the transaction and prints its phase
//
// Exits 0 and prints "ok" (or the phase) on success; prints the error and exits 1 otherwise.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/updatehost/helper.h"
#include "internal/updates/transaction.h"

namespace {

using namespace launcher;
using namespace launcher::updates;

int fail(const Error& err)
{
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
}

Identity identityOf(std::string_view text)
{
    const nlohmann::json id = nlohmann::json::parse(text);
    Identity out;
    out.Size = id.at("size").get<int64_t>();
    out.SHA256 = id.at("sha256").get<std::string>();
    out.SourceRevision = id.at("source_revision").get<std::string>();
    out.RuntimeSHA256 = id.at("runtime_sha256").get<std::string>();
    out.ManifestSHA256 = id.at("manifest_sha256").get<std::string>();
    return out;
}

int run(int argc, char** argv)
{
    const std::string_view command = argc > 2 ? argv[1] : "";
    if (command == "prepare" && argc == 6) {
        if (Error err = updatehost::Prepare(argv[2], argv[5], false, {argv[3], identityOf(argv[4])})) {
            return fail(err);
        }
    } else if (command == "prepare" && argc == 5) {
        Result<std::unique_ptr<Transaction>> t = PrepareTransaction(Context(), argv[2], argv[3], identityOf(argv[4]));
        if (Error err = t.err ? t.err : t.value->Close()) {
            return fail(err);
        }
    } else if (command == "recover" && argc == 3) {
        updatehost::HelperOptions options{argv[2], "recover"};
        options.noRelaunch = true;
        if (Error err = updatehost::Run(Context(), options).err) {
            return fail(err);
        }
    } else if ((command == "apply" || command == "rollback" || command == "open") && argc == 3) {
        Result<std::unique_ptr<Transaction>> t = OpenTransaction(argv[2]);
        if (t.err) {
            return fail(t.err);
        }
        Error err;
        if (command == "apply") {
            err = t.value->Apply(Context());
        } else if (command == "rollback") {
            err = t.value->Rollback(Context());
        } else {
            std::printf("%s\n", t.value->Phase().c_str());
            return t.value->Close() ? 1 : 0;
        }
        if (Error err2 = join({err, t.value->Close()})) {
            return fail(err2);
        }
    } else {
        std::fprintf(stderr,
                     "usage: %s prepare ROOT STAGE IDENTITY [STATE] | apply ROOT | rollback ROOT | recover ROOT | "
                     "open ROOT\n",
                     argv[0]);
        return 2;
    }
    std::printf("ok\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return run(argc, argv);
}
