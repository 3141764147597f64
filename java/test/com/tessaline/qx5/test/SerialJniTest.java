package com.tessaline.qx5.test;

import com.tessaline.qx5.io.QX52Serial;

/**
 * Every native method of the serial library on a real JVM, against the
 * virtual serial line: a silent port on /dev/ttyS1, a packet remote on
 * /dev/ttyUSB0 and a command remote (identity M) on /dev/ttyUSB1.
 */
public final class SerialJniTest {
    private SerialJniTest() {}

    private static byte[] pattern(int n, int seed) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; ++i) b[i] = (byte) (i * 7 + seed * 13 + (i >> 8));
        return b;
    }

    public static void main(String[] args) {
        Check.equal("interface name", "QX5.X Serial", QX52Serial.getInterfaceName());
        Check.equal("interface version", "0.23", QX52Serial.getInterfaceVersion());
        Check.equal("openable ports in table order",
            new String[] {"/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"}, QX52Serial.getPortNames());

        /* the scan passes the silent port and stops at the packet remote */
        Check.equal("scan", "/dev/ttyUSB0", QX52Serial.openRemote(null));
        Check.equal("packet code", 1, QX52Serial.getQX52InterfaceType());
        Check.equal("packet signature", "3JAVA01", QX52Serial.getRemoteSignature());
        Check.equal("start address", 0x1000, QX52Serial.getRemoteEepromAddress());
        Check.equal("size", 4096, QX52Serial.getRemoteEepromSize());
        Check.equal("no listing while open", 0, QX52Serial.getPortNames().length);

        byte[] info = new byte[40];
        java.util.Arrays.fill(info, (byte) 0x55);
        Check.equal("getQX6info result", 1, QX52Serial.getQX6info(info, 40));
        Check.equal("value 4: first address", 0x10, info[8] & 0xFF);
        Check.equal("value 5: last address", 0x1F, info[10] & 0xFF);
        Check.equal("bytes beyond the block are zero",
            new byte[] {0, 0, 0, 0}, java.util.Arrays.copyOfRange(info, 36, 40));
        Check.equal("getQX6info beyond the array", 0, QX52Serial.getQX6info(info, 41));

        byte[] image = pattern(4096, 1);
        Check.equal("write whole memory", 4096, QX52Serial.writeRemote(0x1000, image, 4096));
        byte[] back = new byte[4096];
        Check.equal("read whole memory", 4096, QX52Serial.readRemote(0x1000, back, 4096));
        Check.equal("read back what was written", image, back);
        Check.equal("length beyond the array", -1, QX52Serial.readRemote(0x1000, new byte[10], 11));
        Check.equal("below the memory", -1, QX52Serial.readRemote(0x0FFF, back, 1));
        Check.equal("past the memory", -1, QX52Serial.readRemote(0x1001, back, 4096));
        Check.equal("null array", -1, QX52Serial.writeRemote(0x1000, null, 128));

        Check.equal("close", 1, QX52Serial.closeRemote());
        Check.equal("close again", 0, QX52Serial.closeRemote());
        Check.equal("code outlives the close", 1, QX52Serial.getQX52InterfaceType());

        /* a named command remote; its signature comes from its memory */
        Check.equal("named port", "/dev/ttyUSB1", QX52Serial.openRemote("/dev/ttyUSB1"));
        Check.equal("command code", 3, QX52Serial.getQX52InterfaceType());
        Check.equal("command size", 2048, QX52Serial.getRemoteEepromSize());
        byte[] page = new byte[512];
        byte[] text = "QX52TEST".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        System.arraycopy(text, 0, page, 0, text.length);
        Check.equal("write a page", 512, QX52Serial.writeRemote(0, page, 512));
        Check.equal("command signature", "QX52TEST", QX52Serial.getRemoteSignature());
        byte[] none = new byte[40];
        Check.equal("no information bytes but the last packet remote's", 1, QX52Serial.getQX6info(none, 40));
        Check.equal("information bytes kept", info[8], none[8]);
        Check.equal("close command remote", 1, QX52Serial.closeRemote());

        Check.equal("missing port", null, QX52Serial.openRemote("/dev/ttyUSB5"));
        Check.done();
    }
}
