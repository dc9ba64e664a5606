// Font configuration and pango set up fonts in threads of their own and hand them over through
// glib's locks, whose memory glib reuses without destroying the lock; the thread checker does not
// see through that (those libraries are not built with it), and the thread checker's build of the
// tests that draw (the renderer's, and the core's prints) is told so: a source of each such test
// program. Races in our own code still show.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libfontconfig.so.1\n"
           "called_from_lib:libpangoft2-1.0.so.0\n"
           "race:FcValueSave\n"
           "mutex:g_rw_lock_reader_lock\n"
           "mutex:g_type_class_ref\n";
}
