/* A fake release's deploy tool: writes its stage 1 at the start of the
 * image, as the real one installs its BIOS boot code in the MBR. */
#include <stdio.h>
#include "limine-hdd.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: limine-deploy IMAGE\n");
        return 1;
    }
    FILE *image = fopen(argv[1], "r+b");
    if (image == NULL || fwrite(stage1, 1, sizeof stage1 - 1, image) != sizeof stage1 - 1) {
        perror(argv[1]);
        return 1;
    }
    return fclose(image) == 0 ? 0 : 1;
}
