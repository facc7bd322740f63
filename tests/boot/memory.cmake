# Memory start-up on the real machine: the figures, the kernel table's dump,
# the switch to it, the copy of the boot record. QEMU's default CPU adds a
# 12 GiB reserved hole to the memory total, so every size maps over 12 GiB
# twice; at 64M the tables for that leave too little for what follows.
# With the loader's large pages every INVLPG of the kernel's mapping phase
# flushes QEMU's whole TLB: a boot takes 10-15 s on a busy 2-core machine.
foreach(mem 256M 1G 4G)
    add_boot_test(memory_boot_${mem} MEM ${mem} TIMEOUT 60 EXPECT memory/boots.expect)
endforeach()
add_boot_test(memory_boot_128M MEM 128M TIMEOUT 60 EXPECT memory/boots-128M.expect)
# The order the kernel takes its tables in, seen in the dump's frames.
add_boot_test(memory_table_order_256M TIMEOUT 60 EXPECT memory/table-order.expect)

add_boot_test(memory_out_of_memory_64M MEM 64M TIMEOUT 60 EXPECT memory/out-of-memory.expect)

# The back-end choices that need the real allocators behind them.
add_boot_test(memory_cmdline_mortarv1 CMDLINE "mortarv1" TIMEOUT 60 EXPECT memory/mortarv1.expect)
add_boot_test(memory_cmdline_liballoc11 CMDLINE "liballoc11" TIMEOUT 60 EXPECT memory/liballoc11.expect)

# Every page counted whole: when the tables for the 12 GiB total exhaust
# 32M, the free figure reads 0, not a count that went below zero.
add_boot_test(memory_out_of_memory_32M MEM 32M TIMEOUT 60 EXPECT memory/out-of-memory-32M.expect)
# On q35 with 8G and an Intel CPU (no 12 GiB hole in the map) the largest
# usable entry, 6 GiB at 4 GiB, ends past the memory total but starts well
# inside it: the bitmap goes there.
add_boot_test(memory_q35_8G_bitmap_at_4G MEM 8G MACHINE q35 CPU "qemu64,vendor=GenuineIntel" TIMEOUT 60
    EXPECT memory/q35-8G.expect)
