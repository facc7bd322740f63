/* A fake later release's install tool. `limine --version` names the
 * release; `limine bios-install IMAGE` writes its stage 1 (the boot code
 * in limine-bios-hdd.h) over the start of the image, inside the MBR's code
 * area, as the real one installs its BIOS boot code. */
#include <stdio.h>
#include <string.h>
#include "limine-bios-hdd.h"

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("Limine %s\n", LIMINE_VERSION);
        return 0;
    }
    if (argc != 3 || strcmp(argv[1], "bios-install") != 0) {
        fprintf(stderr, "usage: limine bios-install IMAGE | limine --version\n");
        return 1;
    }
    FILE *image = fopen(argv[2], "r+b");
    if (image == NULL || fwrite(stage1, 1, sizeof stage1, image) != sizeof stage1) {
        perror(argv[2]);
        return 1;
    }
    return fclose(image) == 0 ? 0 : 1;
}
