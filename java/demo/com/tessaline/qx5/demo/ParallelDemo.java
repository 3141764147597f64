package com.tessaline.qx5.demo;

import com.tessaline.qx5.io.QX5Parallel;

/**
 * Opens the remote on the parallel cable (a virtual one when the simulator
 * build of libqx5parallel is on java.library.path) and shows what the host
 * sees: interface, ports, signature and the first 64 bytes of memory.
 */
public final class ParallelDemo {
    private static final int DUMP_BYTES = 64;
    private static final int ROW = 16;

    private ParallelDemo() {}

    public static void main(String[] args) {
        System.out.println("Interface: " + QX5Parallel.getInterfaceName()
            + " " + QX5Parallel.getInterfaceVersion());
        System.out.println("Ports:     " + String.join(", ", QX5Parallel.getPortNames()));
        String port = QX5Parallel.openRemote(args.length > 0 ? args[0] : null);
        if (port == null) {
            System.out.println("No remote found on any port.");
            System.exit(1);
        }
        System.out.println("Remote on: " + port);
        System.out.println("Signature: " + QX5Parallel.getRemoteSignature());
        byte[] memory = new byte[DUMP_BYTES];
        int read = QX5Parallel.readRemote(QX5Parallel.getRemoteEepromAddress(), memory, DUMP_BYTES);
        if (read != DUMP_BYTES) {
            System.out.println("Memory read failed: " + read);
            QX5Parallel.closeRemote();
            System.exit(1);
        }
        for (int row = 0; row < DUMP_BYTES; row += ROW) {
            StringBuilder hex = new StringBuilder(String.format("%04X ", row));
            StringBuilder text = new StringBuilder();
            for (int i = row; i < row + ROW; ++i) {
                int b = memory[i] & 0xFF;
                hex.append(String.format(" %02X", b));
                text.append(b >= 0x20 && b < 0x7F ? (char) b : '.');
            }
            System.out.println(hex + "  " + text);
        }
        QX5Parallel.closeRemote();
    }
}
