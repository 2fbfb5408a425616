// The call of the fetch shader. Not translated yet: reported as missing.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitFetch(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
