/* The start of every .COM program. DOS loads the image at offset 100h of a
 * segment that the program segment prefix begins, with CS = DS = ES = SS, gives
 * it the largest free memory block and jumps to 100h: the linker script puts this
 * section first. Here: a stack of our own at the end of the image, the high half
 * of ESP clear (the compiled code addresses its stack through ESP), the zeroed
 * data, the memory block cut down to what the program uses (so that EXEC finds
 * room for a child), then the C++ start-up, main, and the end through DOS with
 * main's result as the exit code.
 */
	.code16
	.section .text.start,"ax",@progbits
	.globl _start
_start:
	cld
	movw $__stack_top, %sp
	movzwl %sp, %esp
	movw $__bss_start, %di
	movw $__bss_end, %cx
	subw %di, %cx
	xorb %al, %al
	rep stosb
	movw $__program_paragraphs, %bx	/* ES: the program segment prefix */
	movb $0x4A, %ah
	int $0x21
	calll ratekit_dos_start
	movl ratekit_dos_argc, %eax	/* main(argc, argv), -mregparm=3 */
	movl ratekit_dos_argv, %edx
	calll main
	calll ratekit_dos_exit		/* main's result, in EAX (crt.cpp) */

	.section .note.GNU-stack,"",@progbits
