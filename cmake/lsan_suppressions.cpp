// Leaks the leak checker of an address-sanitized build does not hold against the
// program: libx265 3.5 loses one 1168-byte block of every encoder it opens (plain
// `ffmpeg -c:v libx265` loses the same), which nothing outside the library can free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
