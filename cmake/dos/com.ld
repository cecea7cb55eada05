/* A .COM program: one segment, loaded at offset 100h behind the program segment
 * prefix. The start-up goes first (DOS jumps to 100h), then code, constants, the
 * constructors' table and data: that much is the file. Zeroed data and the stack
 * follow in memory only; the start-up keeps that much of the memory block and
 * gives the rest back to DOS.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 1536;

SECTIONS
{
  . = 0x100;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  }
  .data : {
    *(.data .data.*)
  }
  __image_end = .;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    __bss_end = .;
  }
  . = ALIGN(16);
  . += STACK_SIZE;
  __stack_top = .;
  __program_paragraphs = (__stack_top + 15) / 16;
  ASSERT(__stack_top < 0xFFF0, "the program does not fit in one 64 KB segment")

  /DISCARD/ : {
    *(.comment)
    *(.note .note.*)
    *(.eh_frame .eh_frame_hdr)
    *(.fini_array .fini_array.*)
  }
}
