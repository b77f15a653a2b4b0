/* A stand-in for the sandbox module, built once per answer it gives (SANDBOX_ANSWER_*). */
#include <stddef.h>

#define EXPORTED __attribute__((visibility("default")))

#if defined(SANDBOX_ANSWER_EMPTY)
EXPORTED const char* Torvin_GetTaskId(void) {
    return "";
}
#elif defined(SANDBOX_ANSWER_NULL)
EXPORTED const char* Torvin_GetTaskId(void) {
    return NULL;
}
#elif defined(SANDBOX_ANSWER_TEXT)
EXPORTED const char* Torvin_GetTaskId(void) {
    return "sandbox-9";
}
#else
EXPORTED const char* Torvin_GetSomethingElse(void) {
    return "not a task id";
}
#endif
