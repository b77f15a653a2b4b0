/* The smallest host: linked against an installed copy of the module, it calls every export that
 * needs no streaming server and checks their answers. Exit status 0 when each answered as the
 * header says. */
#include <TorvinDataChannel.h>

#include <stdio.h>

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
    failures += Expect("vq_client_send", vq_client_send(1, payload, 3), -1);
    failures += Expect("vq_client_sendEx", vq_client_sendEx(0, payload, 3, 7), -1);
    failures += Expect("vq_client_register_aivoice_callback",
                       vq_client_register_aivoice_callback(NULL, NULL), -2);
    vq_client_register_taskstatus_callback(NULL, NULL);
    vq_client_stop();
    return failures == 0 ? 0 : 1;
}
