// libx265 3.5 leaks a few parameter strings and buffers per encoder it opens;
// they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
