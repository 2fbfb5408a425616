// Runs a piece of code with every register set from a state record and stores every register
// back into it: the sixteen general registers, the flags (the direction flag included), ymm0 to
// ymm15, MXCSR, the x87 control word and one value on the x87 stack.
//   void isa_test_run(const void* code, IsaTestState* state)
// The code is called with the state's registers (its own stack pointer aside) and returns with ret.
    .text
    .globl isa_test_run
    .type isa_test_run, @function
isa_test_run:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    mov %rsp, saved_rsp(%rip)
    mov %rdi, code_ptr(%rip)
    mov %rsi, state_ptr(%rip)
    vmovdqu 160(%rsi), %ymm0
    vmovdqu 192(%rsi), %ymm1
    vmovdqu 224(%rsi), %ymm2
    vmovdqu 256(%rsi), %ymm3
    vmovdqu 288(%rsi), %ymm4
    vmovdqu 320(%rsi), %ymm5
    vmovdqu 352(%rsi), %ymm6
    vmovdqu 384(%rsi), %ymm7
    vmovdqu 416(%rsi), %ymm8
    vmovdqu 448(%rsi), %ymm9
    vmovdqu 480(%rsi), %ymm10
    vmovdqu 512(%rsi), %ymm11
    vmovdqu 544(%rsi), %ymm12
    vmovdqu 576(%rsi), %ymm13
    vmovdqu 608(%rsi), %ymm14
    vmovdqu 640(%rsi), %ymm15
    ldmxcsr 136(%rsi)
    fldcw 140(%rsi)
    fldl 144(%rsi)
    pushq 128(%rsi)
    popfq
    mov 0(%rsi), %rax
    mov 8(%rsi), %rcx
    mov 16(%rsi), %rdx
    mov 24(%rsi), %rbx
    mov 40(%rsi), %rbp
    mov 56(%rsi), %rdi
    mov 64(%rsi), %r8
    mov 72(%rsi), %r9
    mov 80(%rsi), %r10
    mov 88(%rsi), %r11
    mov 96(%rsi), %r12
    mov 104(%rsi), %r13
    mov 112(%rsi), %r14
    mov 120(%rsi), %r15
    mov 48(%rsi), %rsi
    call *code_ptr(%rip)
    pushfq
    popq flags_out(%rip)
    mov %rsi, rsi_out(%rip)
    mov state_ptr(%rip), %rsi
    mov %rax, 0(%rsi)
    mov %rcx, 8(%rsi)
    mov %rdx, 16(%rsi)
    mov %rbx, 24(%rsi)
    mov %rbp, 40(%rsi)
    mov %rdi, 56(%rsi)
    mov %r8, 64(%rsi)
    mov %r9, 72(%rsi)
    mov %r10, 80(%rsi)
    mov %r11, 88(%rsi)
    mov %r12, 96(%rsi)
    mov %r13, 104(%rsi)
    mov %r14, 112(%rsi)
    mov %r15, 120(%rsi)
    mov rsi_out(%rip), %rax
    mov %rax, 48(%rsi)
    mov flags_out(%rip), %rax
    mov %rax, 128(%rsi)
    vmovdqu %ymm0, 160(%rsi)
    vmovdqu %ymm1, 192(%rsi)
    vmovdqu %ymm2, 224(%rsi)
    vmovdqu %ymm3, 256(%rsi)
    vmovdqu %ymm4, 288(%rsi)
    vmovdqu %ymm5, 320(%rsi)
    vmovdqu %ymm6, 352(%rsi)
    vmovdqu %ymm7, 384(%rsi)
    vmovdqu %ymm8, 416(%rsi)
    vmovdqu %ymm9, 448(%rsi)
    vmovdqu %ymm10, 480(%rsi)
    vmovdqu %ymm11, 512(%rsi)
    vmovdqu %ymm12, 544(%rsi)
    vmovdqu %ymm13, 576(%rsi)
    vmovdqu %ymm14, 608(%rsi)
    vmovdqu %ymm15, 640(%rsi)
    stmxcsr 136(%rsi)
    fnstcw 140(%rsi)
    fstpl 144(%rsi)
    cld
    mov saved_rsp(%rip), %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    vzeroupper
    ret
    .size isa_test_run, .-isa_test_run

    .data
    .align 8
saved_rsp: .quad 0
code_ptr: .quad 0
state_ptr: .quad 0
flags_out: .quad 0
rsi_out: .quad 0
    .section .note.GNU-stack,"",@progbits
