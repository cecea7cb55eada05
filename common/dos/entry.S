/* The DOS platform's entries that C++ cannot express: the interrupt entry stub
 * of a handler of this program, the far call to a previous handler, the
 * Ctrl-Break entry, software interrupts with registers as arguments, and EXEC.
 *
 * The compiled C++ code is 32-bit code run in real mode (.code16gcc): it calls
 * with calll/retl, passes the first three arguments in EAX, EDX and ECX
 * (-mregparm=3), addresses its stack through ESP, so the high half of ESP must
 * be clear, and expects DS = ES = this program's segment and the direction flag
 * clear. Everything here is written out with explicit sizes (pushfw, lcallw,
 * iretw): in this mode the bare forms would be the 32-bit ones.
 */
	.code16
	.text

/* A handler of this program on a vector (cpu.cpp points the vector here). Entered
 * with interrupts masked on the interrupted code's stack. Saves every register,
 * clears the high half of ESP for the compiled code (its old value goes back on
 * the way out), sets DS and ES to this segment, calls the handler, restores all
 * and returns from the interrupt. It does not chain: the handler does that itself,
 * first (see chain below), and never acknowledges the interrupt controller.
 */
	.section .text.ratekit_dos_int_entry,"ax",@progbits
	.globl ratekit_dos_int_entry
ratekit_dos_int_entry:
	pushal
	pushw %ds
	pushw %es
	movl %esp, %eax
	shrl $16, %eax
	pushw %ax			/* the high half of ESP */
	movzwl %sp, %esp
	movw %cs, %ax
	movw %ax, %ds
	movw %ax, %es
	cld
	calll *ratekit_dos_handler
	popw %ax
	shll $16, %eax
	movw %sp, %ax
	movl %eax, %esp
	popw %es
	popw %ds
	popal
	iretw

	.section .data.ratekit_dos_handler,"aw",@progbits
	.globl ratekit_dos_handler
ratekit_dos_handler:
	.long 0

/* void ratekit_dos_chain(rk::intvec v), v in EAX (rk::chain in cpu.cpp): call
 * the handler at the far address v as an interrupt would, flags first. Its iretw
 * pops those flags: interrupts stay as they were here (masked, in a handler). The
 * address is put on the stack, which is reached through SS whatever DS the caller
 * had.
 */
	.section .text.ratekit_dos_chain,"ax",@progbits
	.globl ratekit_dos_chain
ratekit_dos_chain:
	pushl %eax
	pushfw
	lcallw *%ss:2(%esp)		/* 2: the flags */
	popl %eax
	retl

/* Ctrl-Break: DOS calls int 23h with the registers of the interrupted DOS call,
 * on the current program's stack. When that is this program's (SS is this
 * segment), the C++ side puts a hooked vector back and ends the program; it never
 * returns here. A break on another stack belongs to a child that took this vector
 * over with its program segment: it goes on to the handler that was here before.
 */
	.section .text.ratekit_dos_break_entry,"ax",@progbits
	.globl ratekit_dos_break_entry
ratekit_dos_break_entry:
	pushw %ax
	pushw %bx
	movw %ss, %ax
	movw %cs, %bx
	cmpw %ax, %bx
	jne 1f
	movw %ax, %ds
	movw %ax, %es
	movzwl %sp, %esp
	cld
	calll ratekit_dos_break
1:	popw %bx
	popw %ax
	ljmpw *%cs:ratekit_dos_break_previous

	.section .data.ratekit_dos_break_previous,"aw",@progbits
	.globl ratekit_dos_break_previous
ratekit_dos_break_previous:
	.long 0

/* unsigned ratekit_dos_int21(ax, bx, cx, dx), ratekit_dos_int10(ax, bx, cx, dx)
 * and ratekit_dos_int21_ds(ax, dx, ds), regparm(3): the first three arguments in
 * EAX, EDX and ECX, the fourth on the stack. One software interrupt; AX comes
 * back, BX, DX, ES and the carry flag go to ratekit_dos_last. ES is put back
 * to DS (the compiled code's string instructions use it), the direction flag
 * cleared.
 */
	.section .text.ratekit_dos_int21,"ax",@progbits
	.globl ratekit_dos_int21
	.globl ratekit_dos_int10
	.globl ratekit_dos_int21_ds
ratekit_dos_int21:
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %ebx
	movl %edx, %ebx
	movl 20(%esp), %edx		/* 4: return address, 16: the saved registers */
	int $0x21
	jmp 1f
ratekit_dos_int10:
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %ebx
	movl %edx, %ebx
	movl 20(%esp), %edx
	int $0x10
	jmp 1f
ratekit_dos_int21_ds:
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %ebx
	pushw %ds
	movw %cx, %ds
	int $0x21
	popw %ds			/* the flags are the interrupt's still */
1:	movw %bx, ratekit_dos_last
	movw %dx, ratekit_dos_last + 2
	movw %es, ratekit_dos_last + 4
	setc ratekit_dos_last + 6
	pushw %ds
	popw %es
	cld
	movzwl %ax, %eax
	popl %ebx
	popl %esi
	popl %edi
	popl %ebp
	retl

	.section .bss.ratekit_dos_last,"aw",@nobits
	.globl ratekit_dos_last
ratekit_dos_last:
	.skip 8

/* int ratekit_dos_exec(const char* path, void* parameters), in EAX and EDX: int
 * 21h AX=4B00h. DOS 2 returns with every register but CS:IP lost, SS:SP included,
 * so they are kept in this segment and put back first. 0, or the negated error
 * code.
 */
	.section .text.ratekit_dos_exec,"ax",@progbits
	.globl ratekit_dos_exec
ratekit_dos_exec:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	pushw %ds
	pushw %es
	movl %edx, %ebx			/* parameters, in ES */
	movl %eax, %edx			/* path, in DS */
	movw %ss, %cs:exec_ss
	movw %sp, %cs:exec_sp
	movw $0x4B00, %ax
	int $0x21
	cli
	movw %cs:exec_ss, %ss
	movw %cs:exec_sp, %sp
	sti
	movzwl %sp, %esp
	cld
	jnc 1f
	movzwl %ax, %eax
	negl %eax
	jmp 2f
1:	xorl %eax, %eax
2:	popw %es
	popw %ds
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	retl

	.section .data.ratekit_dos_exec,"aw",@progbits
exec_ss:
	.word 0
exec_sp:
	.word 0

	.section .note.GNU-stack,"",@progbits
