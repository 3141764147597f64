package com.tessaline.qx5.test;

import com.tessaline.qx5.io.QX5Parallel;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * Every native method of the parallel library on a real JVM.
 * "virtual": a 512-byte remote on port 278 whose signature holds bytes above
 * 0x7F and whose 101st programmed byte is refused, either on the simulator
 * build or on the shipped build through a virtual kernel parallel-port device.
 * "faults": the shipped build through virtual kernel devices at 378 (held by
 * another client), 278 (goes away during the first transfer) and 3BC (its
 * claim refused).
 * "real": the shipped build with neither way to a port (ioperm refused, no
 * kernel device).
 */
public final class ParallelJniTest {
    private ParallelJniTest() {}

    public static void main(String[] args) {
        Check.equal("interface name", "QX5 Parallel", QX5Parallel.getInterfaceName());
        Check.equal("version", "0.02", QX5Parallel.getInterfaceVersion());
        Check.equal("port names", new String[] {"378", "278", "3BC"}, QX5Parallel.getPortNames());
        Check.equal("memory address", 0, QX5Parallel.getRemoteEepromAddress());
        Check.equal("memory size", 0, QX5Parallel.getRemoteEepromSize());
        Check.equal("signature before any open", null, QX5Parallel.getRemoteSignature());
        Check.equal("read before any open", -5, QX5Parallel.readRemote(0, new byte[4], 4));
        try {
            QX5Parallel.testIsInpOutDriverOpen();
            Check.fail("the Linux build has no driver test");
        } catch (UnsatisfiedLinkError expected) {
            Check.isTrue("no driver test on Linux", true);
        }
        if (args.length > 0 && args[0].equals("real")) {
            real();
        } else if (args.length > 0 && args[0].equals("faults")) {
            faults();
        } else {
            virtualRemote();
        }
        Check.equal("close", 1, QX5Parallel.closeRemote());
        Check.equal("signature after close", null, QX5Parallel.getRemoteSignature());
        Check.equal("write after close", -5, QX5Parallel.writeRemote(0, new byte[1], 1));
        Check.done();
    }

    private static void real() {
        Check.equal("scan", null, QX5Parallel.openRemote(null));
        Check.equal("named port", null, QX5Parallel.openRemote("378"));
    }

    private static void faults() {
        long t0 = System.nanoTime();
        Check.equal("scan passes the held port", "278", QX5Parallel.openRemote(null));
        Check.isTrue("the held port is given up", System.nanoTime() - t0 < 15_000_000_000L);
        byte[] buffer = new byte[256];
        Check.equal("read while the device goes away", -5, QX5Parallel.readRemote(0, buffer, 256));
        Check.equal("read after it went away", -5, QX5Parallel.readRemote(0, buffer, 8));
        Check.equal("signature after it went away", null, QX5Parallel.getRemoteSignature());
        Check.equal("close after it went away", 1, QX5Parallel.closeRemote());
        Check.equal("the device is gone", null, QX5Parallel.openRemote("278"));
        Check.equal("refused claim", null, QX5Parallel.openRemote("3BC"));
        Check.equal("held port", null, QX5Parallel.openRemote("0x378"));
    }

    private static void virtualRemote() {
        Check.equal("name too long", null, QX5Parallel.openRemote("00000000000000000278"));
        Check.equal("no number", null, QX5Parallel.openRemote("lpt"));
        Check.equal("scan finds port 278", "278", QX5Parallel.openRemote(null));
        Check.equal("named port beyond ASCII", "278\u00e9", QX5Parallel.openRemote("278\u00e9"));
        Check.equal("named port", "0x278", QX5Parallel.openRemote("0x278"));

        /* signature bytes 52 43 2D 37 C9 FF 80 41 arrive as Latin-1 characters */
        byte[] sig = {0x52, 0x43, 0x2D, 0x37, (byte) 0xC9, (byte) 0xFF, (byte) 0x80, 0x41};
        Check.equal("signature", new String(sig, StandardCharsets.ISO_8859_1), QX5Parallel.getRemoteSignature());
        byte[] read = new byte[8];
        Check.equal("read signature bytes", 8, QX5Parallel.readRemote(2, read, 8));
        Check.equal("signature bytes", sig, read);

        byte[] data = new byte[40];
        for (int i = 0; i < data.length; ++i) data[i] = (byte) (0x90 + i);
        Check.equal("write across pages", 40, QX5Parallel.writeRemote(0x10E, data, 40));
        byte[] back = new byte[48];
        Arrays.fill(back, (byte) 0x11);
        Check.equal("read part of an array", 40, QX5Parallel.readRemote(0x10E, back, 40));
        Check.equal("bytes read", data, Arrays.copyOf(back, 40));
        Check.equal("rest of the array untouched", (byte) 0x11, back[40]);

        byte[] small = new byte[4];
        Arrays.fill(small, (byte) 0x22);
        byte[] same = small.clone();
        Check.equal("read longer than the array", -5, QX5Parallel.readRemote(0, small, 5));
        Check.equal("write longer than the array", -5, QX5Parallel.writeRemote(0, small, 5));
        Check.equal("null array", -5, QX5Parallel.readRemote(0, null, 0));
        Check.equal("array kept", same, small);
        Check.equal("read of nothing", 0, QX5Parallel.readRemote(0, small, 0));

        /* a 512-byte part does not answer a header for block 2 */
        Check.equal("read beyond the part", -5, QX5Parallel.readRemote(0x200, small, 4));
        Check.equal("failed read copies back what it held", same, small);

        /* 40 bytes went in above; the 101st programmed byte is refused */
        byte[] more = new byte[80];
        for (int i = 0; i < more.length; ++i) more[i] = (byte) i;
        Check.equal("write refused part way", -5, QX5Parallel.writeRemote(0x180, more, 80));
        byte[] after = new byte[80];
        Check.equal("read after the failed write", 80, QX5Parallel.readRemote(0x180, after, 80));
        Check.equal("completed pages stay written", Arrays.copyOf(more, 48), Arrays.copyOf(after, 48));
        Check.equal("the refused page is not programmed", (byte) 0xFF, after[48]);
    }
}
