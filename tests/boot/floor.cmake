# The floor image: the kernel's hand-off and nothing after it but the
# mapping every kernel boot must do. The boot benchmark times the kernel
# against it; this test keeps it booting and halting.
add_executable(floor_image ${KERNEL_LOGIC_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/images/Floor.cpp)
set_target_properties(floor_image PROPERTIES OUTPUT_NAME floor.elf)
kernel_image_target(floor_image)

add_boot_test(floor_maps_and_halts IMAGE floor_image TIMEOUT 30 EXPECT floor/maps-and-halts.expect)
