/* The 11 bytes limine-deploy.c writes; its "- 1" drops the terminating NUL. */
static const char stage1[] = "FAKE-STAGE1";
