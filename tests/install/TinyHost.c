/* The smallest host: linked against an installed copy of the module, it calls every export that
 * needs no streaming server and checks their answers. Exit status 0 when each answered as the
 * header says. */
#include <TorvinDataChannel.h>

#include <stdio.h>

/* The result codes' values are part of the interface: a host built against an older header must
 * read the same answers. */
_Static_assert(VQ_OK == 0, "VQ_OK");
_Static_assert(VQ_ERR_NOT_CONNECTED == -1, "VQ_ERR_NOT_CONNECTED");
_Static_assert(VQ_ERR_NOT_OFFERED == -2, "VQ_ERR_NOT_OFFERED");
_Static_assert(VQ_ERR_START_FAILED == -3, "VQ_ERR_START_FAILED");
_Static_assert(VQ_ERR_REPEATED_START == -4, "VQ_ERR_REPEATED_START");
_Static_assert(VQ_ERR_INVALID_ARGUMENT == -5, "VQ_ERR_INVALID_ARGUMENT");
_Static_assert(VQ_ERR_IN_AIVOICE_CALLBACK == -6, "VQ_ERR_IN_AIVOICE_CALLBACK");
_Static_assert(VQ_ERR_INTERNAL == -7, "VQ_ERR_INTERNAL");

static int Expect(const char* call, int result, int expected) {
    if (result != expected) {
        fprintf(stderr, "%s answered %d, expected %d\n", call, result, expected);
        return 1;
    }
    return 0;
}

int main(void) {
    const char payload[] = "abc";
    int failures = 0;
    failures += Expect("vq_client_send", vq_client_send(1, payload, 3), VQ_ERR_NOT_CONNECTED);
    failures +=
        Expect("vq_client_sendEx", vq_client_sendEx(0, payload, 3, 7), VQ_ERR_NOT_CONNECTED);
    failures += Expect("vq_client_send", vq_client_send(1, NULL, 3), VQ_ERR_INVALID_ARGUMENT);
    failures += Expect("vq_client_register_aivoice_callback",
                       vq_client_register_aivoice_callback(NULL, NULL), VQ_ERR_NOT_OFFERED);
    vq_client_register_taskstatus_callback(NULL, NULL);
    vq_client_stop();
    return failures == 0 ? 0 : 1;
}
