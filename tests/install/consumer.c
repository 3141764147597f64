/* A library user's program, built against an installed prefix through
 * pkg-config or find_package(QX5Remote) and run on virtual hardware.
 *   consumer info                    name and version only; touches no port
 *   consumer PORT NEED [COUNT]       open PORT, read COUNT bytes, close
 * Before anything reaches a port, a loaded object whose path contains NEED
 * must be present (the simulator build, or the virtual serial line): a test
 * whose environment did not take effect stops here instead of opening a
 * real port. Prints one key=value line per result. */
#define _GNU_SOURCE
#include <link.h>
#include <qx5/qx5_remote.h>
#include <stdio.h>
#include <string.h>

static int found(struct dl_phdr_info* info, size_t size, void* need)
{
    (void)size;
    return strstr(info->dlpi_name, (const char*)need) != NULL;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    printf("name=%s\nversion=%s\n", getInterfaceName(), getInterfaceVersion());
    if (strcmp(argv[1], "info") == 0)
        return 0;
    if (argc < 3 || !dl_iterate_phdr(found, argv[2])) {
        fprintf(stderr, "consumer: no loaded object matches \"%s\"; not opening a port\n",
                argc < 3 ? "" : argv[2]);
        return 3;
    }

    const char* port = openRemote(argv[1]);
    printf("port=%s\n", port ? port : "(null)");
    if (port == NULL || port[0] == '\0')
        return 1;
    const char* signature = getRemoteSignature();
    int address = getRemoteEepromAddress();
    printf("signature=%s\naddress=%d\nsize=%d\n", signature ? signature : "(null)", address,
           getRemoteEepromSize());

    unsigned char bytes[64];
    int count = 16;
    if (argc > 3 && sscanf(argv[3], "%d", &count) != 1)
        return 2;
    if (count < 0 || count > (int)sizeof bytes)
        return 2;
    int n = readRemote(address, bytes, count);
    printf("read=%d\nbytes=", n);
    for (int i = 0; i < n; i++)
        printf("%02x", bytes[i]);
    printf("\nclose=%d\n", closeRemote());
    return 0;
}
