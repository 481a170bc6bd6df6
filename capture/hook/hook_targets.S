// Small functions with the prologue shapes the hook layer must move.
// Each is int f(int x) (x in edi, result in eax); the comment gives f(x).

        // A plain frame-pointer prologue at `skip` bytes past a 16-byte
        // boundary, returning x + add.
        .macro  plain_function name, add, skip=0
        .globl  \name
        .p2align 4
        .if     \skip
        .skip   \skip, 0xCC
        .endif
\name:
        push    %rbp
        mov     %rsp, %rbp
        lea     \add(%rdi), %eax
        pop     %rbp
        ret
        .endm

        .text

        plain_function hook_target_plain, 7

        .globl hook_target_endbr
        .p2align 4
hook_target_endbr:              // 3x
        endbr64
        push    %rbp
        mov     %rsp, %rbp
        imul    $3, %edi, %eax
        pop     %rbp
        ret

        .globl hook_target_rip_load
        .p2align 4
hook_target_rip_load:           // x + 40 (mov rax, [rip+d])
        mov     hook_data_a(%rip), %rax
        add     %edi, %eax
        ret

        // Rip-relative instructions that are not the first one moved: their
        // new displacement must come from their own place in the copy.
        .globl hook_target_endbr_rip
        .p2align 4
hook_target_endbr_rip:          // x + 40 (endbr64, then mov rax, [rip+d])
        endbr64
        mov     hook_data_a(%rip), %rax
        add     %edi, %eax
        ret

        .globl hook_target_push_rip
        .p2align 4
hook_target_push_rip:           // x + 50 (push rbp, then lea rax, [rip+d])
        push    %rbp
        lea     hook_data_b(%rip), %rax
        mov     (%rax), %eax
        add     %edi, %eax
        pop     %rbp
        ret

        .globl hook_target_rip_lea
        .p2align 4
hook_target_rip_lea:            // x + 50 (lea rax, [rip+d])
        lea     hook_data_b(%rip), %rax
        mov     (%rax), %eax
        add     %edi, %eax
        ret

        .globl hook_target_jz_short
        .p2align 4
hook_target_jz_short:           // x == 0 ? 2 : x + 1 (jz rel8 in the window)
        test    %edi, %edi
        jz      1f              // assembled as jz rel8
        lea     1(%rdi), %eax
        ret
1:      mov     $2, %eax
        ret

        .globl hook_target_call
        .p2align 4
hook_target_call:               // 2x + 1 (call rel32 in the window)
        call    hook_helper_double
        add     $1, %eax
        ret

        .p2align 4
hook_helper_double:
        lea     (%rdi,%rdi), %eax
        ret

        .globl hook_target_jrcxz
        .p2align 4
hook_target_jrcxz:              // x == 0 ? 100 : x + 1 (rel8-only branch)
        mov     %edi, %ecx
        jrcxz   1f
        lea     1(%rcx), %eax
        ret
1:      mov     $100, %eax
        ret

        .globl hook_target_jmp_thunk
        .p2align 4
hook_target_jmp_thunk:          // x + 7: nothing but jmp rel32 to hook_target_plain
        .byte   0xE9
        .long   hook_target_plain - . - 4

        // Entries off the 8-byte grid: the patch needs a 16-byte store (+5)
        // or crosses a 16-byte block (+13).
        plain_function hook_target_off5, 11, 5
        plain_function hook_target_off13, 13, 13

        // Long enough for the 14-byte absolute patch, with a jcc and a call
        // that need absolute forms from a distant trampoline.
        .globl hook_target_long
        .p2align 4
hook_target_long:               // x == 0 ? 2 : 2x + 3
        test    %edi, %edi
        jz      1f              // assembled as jz rel8
        call    hook_helper_double
        add     $3, %eax
        add     $0, %eax
        ret
1:      mov     $2, %eax
        ret

        .globl hook_target_rip_long
        .p2align 4
hook_target_rip_long:           // x + 40, 14 bytes before its ret
        mov     hook_data_a(%rip), %rax
        add     %edi, %eax
        add     $0, %eax
        add     $0, %eax
        ret

        // One instruction covers the whole patch window, so threads running
        // the function during a patch never stop inside it.
        .globl hook_target_stress
        .p2align 4
hook_target_stress:             // x + 7
        mov     $7, %eax
        add     %edi, %eax
        ret

        .globl hook_target_stress_off13
        .p2align 4
        .skip   13, 0xCC
hook_target_stress_off13:       // x + 9
        mov     $9, %eax
        add     %edi, %eax
        ret

        // Functions that cannot be hooked.
        .globl hook_target_tiny
        .p2align 4
hook_target_tiny:               // 3 bytes: xor eax, eax; ret
        xor     %eax, %eax
        ret

        .globl hook_target_short_jmp
        .p2align 4
hook_target_short_jmp:          // ends with jmp short inside the window
        jmp     1f              // assembled as jmp rel8
        .skip   3, 0xCC
1:      xor     %eax, %eax
        ret

        .globl hook_target_loop_back
        .p2align 4
hook_target_loop_back:          // branches back to its entry within the window
        dec     %edi
        jnz     hook_target_loop_back
        mov     %edi, %eax
        ret

        .p2align 4
        .skip   16, 0xCC

        .data
        .p2align 3
hook_data_a:
        .quad   40
hook_data_b:
        .long   50

        .section .note.GNU-stack,"",@progbits
