// What the thread checker cannot judge: libraries that are not built with it hand memory between
// threads through locks and atomic operations of their own, which it does not see, so the memory's
// next user reads as racing with its last. Races in our own code still show. Compiled into the
// thread checker's build of the tests that draw (the renderer's, and the core's prints) and of the
// out-of-process server program (a source of each). Each entry names the kind of report its
// reason explains; races are matched on the racing access's own frame only (race_top:), the
// library function below, so a race whose access lies in our code shows whatever it called; the
// one race: entry names a libc function that is found only below the allocator's free. An entry
// whose pattern could also match a fault of ours names the test that still catches that fault.
//
// - Font configuration and pango set up fonts in threads of their own and hand them over through
//   glib's locks, whose memory glib reuses without destroying the lock.
//   The lock of such memory, never destroyed, reads to the checker as still held by its last
//   user: the next lock that thread takes (the connection's call mutex of the out-of-process
//   server, around a Print whose text measuring takes glib's rw-lock, as a reader or as a writer
//   when it adds to a cache) reads as a lock-order inversion with it (deadlock:, both modes),
//   besides the misuse of a mutex (mutex:).
// - glib's type system makes a class on its first reference (g_type_class_ref, pango's and cairo's
//   font and layout types in our prints) under a recursive lock of its own. glib makes that lock
//   when it is first needed and hands it on through an atomic operation of its own, which the
//   checker does not see: the next thread that takes it reads as using a mutex it never saw made,
//   or one still held by its last user (mutex:). Our own locks are never taken in that function.
// - glib's slice allocator (g_slice_alloc, g_slice_alloc0, g_slice_free1, ...; pango's and glib's
//   small objects) keeps freed blocks in per-thread magazines and passes them to other threads
//   through its depot under a lock of its own: a block freed on one thread and handed out on another.
// - libc's tzset (reached from localtime_r and mktime by the log lines' and the documents' times)
//   reads the time zone once and keeps its rules in memory guarded by libc's internal lock, which
//   the checker does not see; a second thread's conversion reads what the first one set.
// - libc's cache of thread stacks: an ended thread's stack waits there, with the blocks of the
//   thread-local variables of libraries loaded after the start (the core's exception list, say),
//   under libc's internal lock. When the cache is full, the next thread that is joined or ends
//   frees the oldest stacks and those blocks (_dl_deallocate_tls), whether or not it joined their
//   thread: the free reads as racing with that thread's last use of its own variables (the
//   destructors at its end). The out-of-process server's executing threads end and start under
//   load, one started during another's call-back often; only libc frees such a block.
//   The pattern (race:, any frame) would also hide a fault of ours: a use of an ended thread's
//   thread-local variable through a pointer that outlived it. That fault is left to the
//   address-sanitizer tree (build-test), which has no such suppression: there the same
//   executing-thread tests (oopserver.OopServerThreads.*, platform.RpcThreads.*) read such a
//   block after libc freed it as a heap use after free.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libfontconfig.so.1\n"
           "called_from_lib:libpangoft2-1.0.so.0\n"
           "race_top:FcValueSave\n"
           "mutex:g_rw_lock_reader_lock\n"
           "deadlock:g_rw_lock_reader_lock\n"
           "deadlock:g_rw_lock_writer_lock\n"
           "mutex:g_rw_lock_writer_lock\n"
           "mutex:g_type_class_ref\n"
           "race_top:g_slice_\n"
           "race_top:tzset\n"
           "race:_dl_deallocate_tls\n";
}
