# Fails when the emulation's object holds a vector, x87 or MXCSR instruction, or calls anything:
# it must leave every register but the general ones as the guest code around a site had them.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${OBJECT} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot disassemble ${OBJECT}")
endif()
# Instruction lines read "   offset:<tab>mnemonic operands".
string(REGEX MATCHALL
       "[0-9a-f]+:\t([^\n]*%[xyz]mm[0-9]|[^\n]*%k[0-7]|[^\n]*%st|(f[a-z0-9]+|vzero[a-z]+|ldmxcsr|stmxcsr|xsave[a-z]*|xrstor[a-z]*|call[a-z]*)[ \t\n])[^\n]*"
       bad "${listing}")
if(bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "${OBJECT} uses registers other than the general ones:\n${bad}")
endif()
