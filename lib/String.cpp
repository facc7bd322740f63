// Memory and string routines. Byte loops only: the kernel flags keep the
// compiler from turning any of them back into a call of itself.
#include <string.hpp>

// Copies upwards, so a destination that overlaps above its source needs memmove instead.
EXTERNC void *memcpy(void *dest, const void *src, size_t n)
{
    uint8_t *d = static_cast<uint8_t *>(dest);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < n; i++)
        d[i] = s[i];
    return dest;
}

EXTERNC void *memset(void *dest, int data, size_t n)
{
    uint8_t *d = static_cast<uint8_t *>(dest);
    // Only the low byte of data counts: 0x1FF fills with 0xFF.
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<uint8_t>(data);
    return dest;
}

EXTERNC void *memmove(void *dest, const void *src, size_t n)
{
    uint8_t *d = static_cast<uint8_t *>(dest);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    if (d < s)
    {
        // With the destination below the source, going upwards reads each byte before it is
        // overwritten.
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
    }
    else
    {
        // Backwards, so a destination above an overlapping source does not
        // read bytes it has already overwritten.
        for (size_t i = n; i > 0; i--)
            d[i - 1] = s[i - 1];
    }
    return dest;
}

EXTERNC int memcmp(const void *vl, const void *vr, size_t n)
{
    const uint8_t *l = static_cast<const uint8_t *>(vl);
    const uint8_t *r = static_cast<const uint8_t *>(vr);
    // Bytes compare as unsigned, so 0x80 ranks above 0x7F; the first difference decides, and n of
    // zero gives 0.
    for (size_t i = 0; i < n; i++)
        if (l[i] != r[i])
            return l[i] - r[i];
    return 0;
}

EXTERNC size_t strlen(const char *s)
{
    size_t Length = 0;
    while (s[Length])
        Length++;
    return Length;
}

EXTERNC int strcmp(const char *l, const char *r)
{
    const uint8_t *a = reinterpret_cast<const uint8_t *>(l);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(r);
    // Testing *a is enough to stop at either end, since a shorter r shows up as a mismatch. "ab"
    // against "abc" returns 0 - 'c', which is -99.
    while (*a && *a == *b)
    {
        a++;
        b++;
    }
    return *a - *b;
}

EXTERNC int strncmp(const char *s1, const char *s2, size_t n)
{
    const int8_t *a = reinterpret_cast<const int8_t *>(s1);
    const int8_t *b = reinterpret_cast<const int8_t *>(s2);
    for (size_t i = 0; i < n; i++)
    {
        if (a[i] != b[i])
            return a[i] - b[i];
        // The bytes are equal here, so a zero ends both strings, and nothing after it is read even
        // when n is larger.
        if (a[i] == 0)
            return 0;
    }
    return 0;
}

EXTERNC char *strcpy(char *destination, const char *source)
{
    if (destination == nullptr)
        return nullptr;
    size_t i = 0;
    // The test looks at the byte just copied, so the terminator is copied too and an empty source
    // still writes one byte.
    do
        destination[i] = source[i];
    while (source[i++]);
    return destination;
}

EXTERNC char *strncpy(char *destination, const char *source, size_t num)
{
    if (destination == nullptr)
        return nullptr;
    size_t i = 0;
    for (; i < num && source[i]; i++)
        destination[i] = source[i];
    destination[i] = '\0';
    return destination;
}

EXTERNC char *strcat(char *destination, const char *source)
{
    if (destination == nullptr && source == nullptr)
        return nullptr;
    // The copy starts on the old terminator, so destination needs room for both strings and one
    // terminator.
    strcpy(destination + strlen(destination), source);
    return destination;
}

EXTERNC char *strstr(const char *haystack, const char *needle)
{
    for (const char *Start = haystack;; Start++)
    {
        size_t i = 0;
        // A terminator in the haystack never equals a non-zero needle byte, so this loop cannot
        // run past the end.
        while (needle[i] && Start[i] == needle[i])
            i++;
        // Tested before the end of the haystack, so an empty needle matches at once, even in an
        // empty haystack.
        if (needle[i] == '\0')
            return const_cast<char *>(Start);
        if (*Start == '\0')
            return nullptr;
    }
}

EXTERNC int isdigit(int c) { return c >= '0' && c <= '9'; }

// The range from tab to carriage return covers codes 9 to 13, line feed included.
EXTERNC int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An empty string counts as empty, and so does one made up only of white space.
EXTERNC int isempty(char *str)
{
    for (; *str; str++)
        if (!isspace(*str))
            return 0;
    return 1;
}
