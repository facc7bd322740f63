#pragma once
// The kernel's memory and string routines, under their C names. Each works
// one byte at a time; where they differ from the C library is noted here.
#include <types.hpp>

EXTERNC void *memcpy(void *dest, const void *src, size_t n);
EXTERNC void *memset(void *dest, int data, size_t n);
// Safe for overlapping ranges.
EXTERNC void *memmove(void *dest, const void *src, size_t n);
// Bytes compared as unsigned.
EXTERNC int memcmp(const void *vl, const void *vr, size_t n);

EXTERNC size_t strlen(const char *s);
// Bytes compared as unsigned.
EXTERNC int strcmp(const char *l, const char *r);
// Bytes compared as SIGNED: a byte of 0x80 or more sorts below 0x7f.
EXTERNC int strncmp(const char *s1, const char *s2, size_t n);
// Null destination: writes nothing, returns null.
EXTERNC char *strcpy(char *destination, const char *source);
// Copies at most num characters and always terminates; never pads. Needs
// room for min(strlen(source), num) + 1 bytes. Null destination: returns null.
EXTERNC char *strncpy(char *destination, const char *source, size_t num);
// Both null: writes nothing, returns null.
EXTERNC char *strcat(char *destination, const char *source);
// An empty needle matches at the start of haystack.
EXTERNC char *strstr(const char *haystack, const char *needle);

EXTERNC int isdigit(int c);
// Space, \t, \n, \v, \f and \r.
EXTERNC int isspace(int c);
// 1 when str is empty or only white space.
EXTERNC int isempty(char *str);
