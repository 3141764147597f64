/* Facts of the serial remotes' protocols that the serial library and the
 * qx5 tool both rely on: the connection codes getQX52InterfaceType reports,
 * the layout of the information block and of the size block, the sizes of
 * what the library hands out, the order of the Linux scan, and the words of
 * the library's printed failures that the tool reads back from its output.
 * Multi-byte fields are big-endian. */
#ifndef QX52_PROTOCOL_H
#define QX52_PROTOCOL_H

/* Connection codes: which protocol generation the open remote speaks. */
enum {
    QX52_CONN_NONE = 0,
    QX52_CONN_QX6_SIG = 0x001,       /* packet, signature-first block, 2-byte addresses */
    QX52_CONN_QX6_SIG_A4 = 0x101,    /* as above, 4-byte addresses */
    QX52_CONN_QX6_SIZEBLOCK = 0x300, /* packet, length-prefixed block, size from the size block */
    QX52_CONN_QX6_LEN = 0x401,       /* packet, length-prefixed block, 2-byte addresses */
    QX52_CONN_QX6_LEN_A4 = 0x501,    /* as above, 4-byte addresses */
    QX52_CONN_QX53 = 2,              /* command protocol, woken by qx53Connect */
    QX52_CONN_QX52 = 3,              /* ... qx52Connect */
    QX52_CONN_QX51 = 4,              /* ... qx51Connect */
    QX52_CONN_QX52_ORIGINAL = 5,     /* ... qx52OriginalConnect */
};

/* The command protocol's wake sequences, in the order the open tries them:
 * the connection code of the k-th (from 0) is QX52_CONN_QX53 + k. */
enum { QX52_COMMAND_WAKE_COUNT = 4 };

/* A packet remote's information block, offsets from its first byte. */
enum {
    QX52_INFO_PROBE_READ = 6, /* enough to tell the layouts apart */
    QX52_SIGNATURE_MODEL = 0, /* in the signature: the character that names the page size */
    QX52_INFO_CHAR_MASK = 0x7F,
    /* signature-first layout: 26 signature bytes, then nine address-sized
     * values, of which the fifth and sixth are the first and last address */
    QX52_SIG_FIRST_SIGNATURE = 0,
    QX52_SIG_FIRST_SIGNATURE_LEN = 26,
    QX52_SIG_FIRST_VALUES = 26,
    QX52_SIG_FIRST_VALUE_COUNT = 9,
    QX52_SIG_FIRST_FIRST_ADDRESS = 4, /* value numbers */
    QX52_SIG_FIRST_LAST_ADDRESS = 5,
    QX52_SIG_FIRST_READ_A2 = 44, /* the bytes a read of the whole block takes */
    QX52_SIG_FIRST_READ_A4 = 64,
    /* length-prefixed layout; its block length's high half is zero, which
     * the probe read tells from the signature-first layout's characters */
    QX52_LEN_PREFIXED_LENGTH = 2,
    QX52_LEN_PREFIXED_LENGTH_WIDTH = 4,
    QX52_LEN_PREFIXED_MAX = 96, /* the most of a block that is read */
    QX52_LEN_PREFIXED_SIGNATURE = 6,
    QX52_LEN_PREFIXED_SIGNATURE_LEN = 6,
    QX52_LEN_PREFIXED_SIZE_A2 = 72, /* memory size, or the size marker */
    QX52_LEN_PREFIXED_SIZE_A4 = 80,
    QX52_LEN_PREFIXED_FIRST_A2 = 50, /* first address, address-sized, when no marker */
    QX52_LEN_PREFIXED_FIRST_A4 = 56,
    QX52_LEN_PREFIXED_MARKED_FIRST_A2 = 47, /* first address, 4 bytes, beside the marker */
    QX52_LEN_PREFIXED_MARKED_FIRST_A4 = 51,
    QX52_SIZE_FIELD_WIDTH = 4, /* the size fields and the marked first address */
    /* the size block, at the first memory address */
    QX52_SIZE_BLOCK_COUNT = 6,
    QX52_SIZE_BLOCK_SIZE = 2, /* offset of the size in the size block */
};
/* Low 16 bits of a size field that say the size is in the size block. */
enum { QX52_SIZE_MARKER = 0xFFFF };
/* The highest first address and the largest size a remote may report. */
enum { QX52_MEMORY_ADDRESS_MAX = 0xFFFFF, QX52_MEMORY_SIZE_MAX = 0xFFFFF };

/* Two packet requests as they go out: the information-address request
 * (whole), and the read frame (length, code, address, count, check byte),
 * whose length field counts the address and four more bytes. The first read
 * after the information-address request asks for the information block. */
enum {
    QX52_PKT_READ = 0x01,
    QX52_PKT_INFO_ADDRESS = 0x50,
    QX52_FRAME_CODE = 2,
    QX52_FRAME_ADDRESS = 3,
    QX52_READ_FRAME_LENGTH_OVER_ADDRESS = 4,
};
#define QX52_INFO_ADDRESS_REQUEST                                                                  \
    {                                                                                              \
        0x00, 0x02, QX52_PKT_INFO_ADDRESS, 0x52                                                    \
    }

/* Erase page of a packet remote, from the model character. */
inline int qx52PageSizeForModel(int model)
{
    return model == '3' ? 128 : model == '6' ? 2048 : 512;
}

/* Sizes of what the library hands out. */
enum {
    QX52_SIGNATURE_SIZE = 27, /* getRemoteSignature's text and its terminator */
    /* getQX6info: the signature-first block's nine values, 4 bytes wide at
     * the most; zeros after a 2-byte remote's 18 and for other layouts */
    QX52_INFO_SIZE = QX52_SIG_FIRST_VALUE_COUNT * 4,
};

/* The ports a Linux scan tries, in order: the on-board UARTs before the
 * USB adapters. */
#define QX52_LINUX_SCAN_ORDER                                                                      \
    "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS4", "/dev/ttyS5",            \
        "/dev/ttyS6", "/dev/ttyS7", "/dev/ttyS8", "/dev/ttyS9", "/dev/ttyUSB0", "/dev/ttyUSB1",    \
        "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4", "/dev/ttyUSB5", "/dev/ttyUSB6",            \
        "/dev/ttyUSB7", "/dev/ttyUSB8", "/dev/ttyUSB9"
enum { QX52_LINUX_SCAN_PORTS = 20 };

/* The library's printed failures that a caller reading its output may
 * tell apart, each by a word of its own: a modem-line or break step the
 * port refused ("EscapeCommFunction( <code> ) failed: <reason>"), and a
 * port whose settings cannot be read, not a serial terminal ("Error
 * ('<reason>') reading comm port '<name>' attributes!"). */
#define QX52_TEXT_LINE_STEP_FAILED "EscapeCommFunction"
#define QX52_TEXT_NO_ATTRIBUTES "attributes"

#endif
