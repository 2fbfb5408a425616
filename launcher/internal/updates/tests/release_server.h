// The loopback HTTPS release server of the updater's tests and benchmarks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"
#include "scratch.h"

namespace launcher::updates::testing {

// Serves routes by host and path on 127.0.0.1 with release_server.py; the test build's client
// reaches it through the routes in VARDENNE_UPDATE_TEST_ROUTES. Routes may change while it runs.
// Ends with the object. Failures to start throw.
class ReleaseServer {
public:
    using json = nlohmann::json;

    // `dir` holds the server's files; `pki` the test build's certificates and keys.
    ReleaseServer(fs::path dir, fs::path pki = VARDENNE_TEST_PKI) : dir_(std::move(dir)), pki_(std::move(pki)) {}
    ~ReleaseServer() { stop(); }

    void clear()
    {
        routes_ = json::array();
        writeConfig();
    }

    void serve(std::string_view url, std::string_view body, int status = 200, json headers = json::object(),
               std::optional<int64_t> stallAfter = std::nullopt)
    {
        const fs::path file = dir_ / ("body-" + std::to_string(routes_.size()));
        writeBytes(file, body);
        serveFile(url, file, status, std::move(headers), stallAfter);
    }

    // Serves the content of a file, read when the request comes.
    void serveFile(std::string_view url, const fs::path& file, int status = 200, json headers = json::object(),
                   std::optional<int64_t> stallAfter = std::nullopt)
    {
        const std::string_view rest = url.substr(url.find("://") + 3);
        const size_t slash = rest.find('/');
        json route = {{"host", rest.substr(0, slash)},
                      {"path", rest.substr(slash)},
                      {"status", status},
                      {"headers", std::move(headers)},
                      {"body_file", file.string()}};
        if (stallAfter) {
            route["stall_after"] = *stallAfter;
        }
        routes_.push_back(std::move(route));
        writeConfig();
    }

    // Sends the body of the route of `url` in pieces of `bytes`, with a pause of `seconds` before
    // each.
    void pace(std::string_view url, int64_t bytes, double seconds)
    {
        const std::string_view rest = url.substr(url.find("://") + 3);
        const std::string_view path = rest.substr(rest.find('/'));
        for (json& route : routes_) {
            if (route["path"] == path) {
                route["pace"] = {bytes, seconds};
            }
        }
        writeConfig();
    }

    void redirect(std::string_view from, std::string_view to, int status = 302)
    {
        serve(from, "", status, {{"Location", to}});
    }

    void start()
    {
        writeConfig();
        Command cmd;
        cmd.program = VARDENNE_PYTHON;
        cmd.args = {VARDENNE_RELEASE_SERVER, config().string(), log().string()};
        Result<std::unique_ptr<ChildProcess>> child = ChildProcess::start(
            cmd, {.pipeInput = true, .pipeOutput = true, .errorSink = [](std::string_view s) { std::cerr << s; }});
        if (child.err) {
            throw std::runtime_error("the release server did not start: " + child.err.message());
        }
        child_ = std::move(child.value);
        std::string port;
        char c;
        while (child_->readOutput(&c, 1).value == 1 && c != '\n') {
            port += c;
        }
        if (port.empty()) {
            throw std::runtime_error("the release server did not start");
        }
        ::setenv("VARDENNE_UPDATE_TEST_ROUTES", ("::127.0.0.1:" + port).c_str(), 1);
    }

    void stop()
    {
        if (child_) {
            child_->closeInput();
            child_->wait();
            child_.reset();
        }
    }

    // The requests the server has answered, in order.
    std::vector<json> requests() const
    {
        std::vector<json> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) {
            out.push_back(json::parse(line));
        }
        return out;
    }

private:
    fs::path log() const { return dir_ / "requests.log"; }
    fs::path config() const { return dir_ / "server.json"; }

    void writeConfig()
    {
        // Replaced whole, so that the server never reads half of it.
        const fs::path next = dir_ / "server.json.next";
        writeBytes(next, json{{"cert", (pki_ / "server.pem").string()},
                              {"key", (pki_ / "server.key").string()},
                              {"routes", routes_}}
                             .dump());
        fs::rename(next, config());
    }

    fs::path dir_;
    fs::path pki_;
    json routes_ = json::array();
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace launcher::updates::testing
