/* The El Torito boot image of a fake Limine release: what a firmware
 * console and a kernel would put on COM1 (screen-control codes around two
 * log lines), then a halt with interrupts off. Position-independent, as
 * firmwares differ in the CS:IP they enter a no-emulation image with. */
    .code16
    .text
    .globl start
start:
    jmp 1f
    .fill 62, 1, 0          /* -boot-info-table overwrites bytes 8 to 63 */
1:  cli
    call 2f
2:  pop %si
    add $(message - 2b), %si
    mov $0x3f8, %dx
3:  movb %cs:(%si), %al
    test %al, %al
    jz 4f
    out %al, %dx
    inc %si
    jmp 3b
4:  cli
    hlt
    jmp 4b
message:
    .ascii "\033c\033[2J\033[01;01H\033[=3h\033[0m\033[37m\033[40mFirmware line\r\n"
    .ascii "\033[1;1H\033(BTRACE|Kernel.cpp->kernel_entry:1: Hello, World!\r\n"
    .ascii "\033[0;37;40mlast line without a line feed\033[K"
    .byte 0
