// Resource-table flattening: every constant load of a chain of guest tables that starts at a
// user-data register gets a dword of the flat buffer, and a generated walker copies the dwords
// there before each draw. Offsets known only at run time are compiled into the walker.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

#include "shader_recompiler/ir/passes/srt_gvn_table.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Srt {
class WalkerAssembler;
}

namespace Shader::Optimization {

// The flat-buffer dword of a ReadConst (flags bits 0 to 15) or ReadConstBuffer
// (`flatbuf_off_dw`); 0 when the load is not flattened. Other opcodes are fatal.
void SetFlatbufOffset(IR::Inst& inst, u16 dword);
[[nodiscard]] u16 GetFlatbufOffset(const IR::Inst& inst);

// Ranks table offsets: immediates first, by value; instructions of one block by position;
// instructions of different blocks by their block (fixed within one run).
struct PointerListCompare {
    const std::unordered_map<const IR::Inst*, u32>* positions = nullptr;

    bool operator()(const IR::Value& a, const IR::Value& b) const;
};

using PtrUserList = std::map<IR::Value, IR::Inst*, PointerListCompare>;

struct PassInfo {
    SrtGvnTable gvn_table;
    std::unordered_map<IR::Inst*, PtrUserList> pointer_uses;
    std::map<IR::ScalarReg, IR::Inst*> srt_roots;
    std::unordered_map<u32, IR::Inst*> vn_to_inst;
    u32 dst_off_dw = 0;
    Info* shader_info = nullptr;
    u32 offset_failure_details = 0;
};

// Emits walker code that leaves the value in r10d; false (after reporting) when the expression
// cannot be compiled. The caller rewinds the assembler to its size before the call.
[[nodiscard]] bool ComputeOffset(Srt::WalkerAssembler& code, PassInfo& pass,
                                 const IR::Value& value);

// Logs the first 32 failures of a pass run with a description of the value.
void ReportOffsetFailure(PassInfo& pass, const IR::Value& value, std::string_view context);

[[nodiscard]] std::string DescribeOffsetValue(const IR::Value& value, const PassInfo& pass,
                                              SrtGvnTable& gvn);

} // namespace Shader::Optimization
