# The first call of an OpenSSL function through its stub: %r11 holds the
# function's name, %r10 its slot. Keeps the caller's argument registers
# (and %rax, the vector-register count of a variadic call), has the slot
# filled, then goes on into the real function as if called directly.
	.text
	.globl tarnwick_openssl_first_call
	.hidden tarnwick_openssl_first_call
	.type tarnwick_openssl_first_call,@function
tarnwick_openssl_first_call:
	pushq %rbp
	movq %rsp, %rbp
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %r8
	pushq %r9
	pushq %rax
	subq $136, %rsp
	movdqu %xmm0, 0(%rsp)
	movdqu %xmm1, 16(%rsp)
	movdqu %xmm2, 32(%rsp)
	movdqu %xmm3, 48(%rsp)
	movdqu %xmm4, 64(%rsp)
	movdqu %xmm5, 80(%rsp)
	movdqu %xmm6, 96(%rsp)
	movdqu %xmm7, 112(%rsp)
	movq %r11, %rdi
	movq %r10, %rsi
	call tarnwick_openssl_resolve
	movq %rax, %r11
	movdqu 0(%rsp), %xmm0
	movdqu 16(%rsp), %xmm1
	movdqu 32(%rsp), %xmm2
	movdqu 48(%rsp), %xmm3
	movdqu 64(%rsp), %xmm4
	movdqu 80(%rsp), %xmm5
	movdqu 96(%rsp), %xmm6
	movdqu 112(%rsp), %xmm7
	addq $136, %rsp
	popq %rax
	popq %r9
	popq %r8
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	popq %rbp
	jmpq *%r11
	.size tarnwick_openssl_first_call, .-tarnwick_openssl_first_call

# One function's stub, in sections of its own so that an unused one is
# dropped: its slot starts empty, and while it is, calls go to the first-call
# path with the name and the slot.
.macro tw_stub name
	.section .text.tw_ossl.\name,"ax",@progbits
	.globl \name
	.type \name,@function
\name:
	movq .Ltw_slot_\name(%rip), %r11
	testq %r11, %r11
	jz 1f
	jmpq *%r11
1:	leaq .Ltw_name_\name(%rip), %r11
	leaq .Ltw_slot_\name(%rip), %r10
	jmp tarnwick_openssl_first_call
	.size \name, .-\name
	.section .bss.tw_ossl.\name,"aw",@nobits
	.balign 8
.Ltw_slot_\name:
	.zero 8
	.section .rodata.tw_ossl.\name,"a",@progbits
.Ltw_name_\name:
	.asciz "\name"
.endm

#include "openssl_functions.inc"

	.section .note.GNU-stack,"",@progbits
