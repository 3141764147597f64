/* The remotes the serial tests meet: every connection code of the packet
 * protocol (both address widths, each block layout, the size block with
 * both widths) and every wake generation and identity of the command
 * protocol, with the geometry the library must find for each. Sizes are
 * room enough for the transfer tests' regions (eight of a page each, 2 KiB
 * pages included). */
#ifndef QX52_REMOTE_VARIANTS_H
#define QX52_REMOTE_VARIANTS_H

#include "serial_fixture.h"

#include <ostream>
#include <vector>

struct RemoteVariant {
    const char* name;
    vserial::DeviceConfig config;
    int connection; /* as getQX52InterfaceType reports it to the host */
    int adrLen;
    int pageSize, blockSize;
    /* an identity without geometry opens but moves no data */
    bool transfers() const
    {
        return blockSize > 0;
    }
};

/* names the case in test lists instead of dumping its bytes */
inline void PrintTo(const RemoteVariant& v, std::ostream* os)
{
    *os << v.name;
}

inline std::vector<RemoteVariant> remoteVariants()
{
    using vserial::Layout;
    vserial::DeviceConfig marker = packetRemote(4, Layout::LengthPrefixed, "6PLUS1", 0x2000, 16384);
    marker.sizeMarker = true;
    vserial::DeviceConfig markerA2 =
        packetRemote(2, Layout::LengthPrefixed, "3SMALL", 0x0100, 2048);
    markerA2.sizeMarker = true;
    return {
        {"packet_sig_a2", packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 4096), 0x001,
         2, 128, 128},
        {"packet_sig_a4", packetRemote(4, Layout::SignatureFirst, "6REMOTE", 0x10000, 65536), 0x101,
         4, 2048, 128},
        {"packet_len_a2", packetRemote(2, Layout::LengthPrefixed, "ALPHA1", 0x0000, 8192), 0x401, 2,
         512, 128},
        {"packet_len_a4", packetRemote(4, Layout::LengthPrefixed, "BETA22", 0x8000, 32768), 0x501,
         4, 512, 128},
        {"packet_marker_a4", marker, 0x300, 4, 2048, 128},
        {"packet_marker_a2", markerA2, 0x300, 2, 128, 128},
        {"command_qx53_M", commandRemote(2, 'M', 0x0000, 8192), 2, 2, 512, 128},
        {"command_qx52_S", commandRemote(3, 'S', 0x1000, 4096), 3, 2, 128, 128},
        {"command_qx51_e", commandRemote(4, 'e', 0x0000, 2048), 4, 2, 1, 32},
        {"command_original_M", commandRemote(5, 'M', 0x0400, 4096), 5, 2, 512, 128},
        {"command_original_other", commandRemote(5, 'x', 0x0400, 1024), 5, 2, 0, 0},
    };
}

/* The variants that move data. */
inline std::vector<RemoteVariant> transferVariants()
{
    std::vector<RemoteVariant> out;
    for (const RemoteVariant& v : remoteVariants())
        if (v.transfers())
            out.push_back(v);
    return out;
}

#endif
