// Default options of UndefinedBehaviorSanitizer for programs that call objects
// through an interface of the same layout under another name (see
// RechnovaProxyLayout.cmake). Built into sanitizer builds only.
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" RECHNOVA_UBSAN_SUPPRESSIONS;
}
