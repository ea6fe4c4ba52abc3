// Leaks of Qt's own that the leak checker of sanitizer builds must not count
// against this program. Each entry names where Qt allocates and why it stays.
//
// QScroller::grabGesture registers a touch recognizer object with the
// application's gesture manager, which never frees it (16 bytes for each
// widget that grabs).

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() { return "leak:QScroller::grabGesture\n"; }
