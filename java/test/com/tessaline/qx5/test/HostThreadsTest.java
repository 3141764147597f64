package com.tessaline.qx5.test;

import com.tessaline.qx5.io.QX52Serial;
import com.tessaline.qx5.io.QX5Parallel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * Both libraries in one JVM, used as a host application uses them: a port
 * name beyond ASCII comes back as the host wrote it (also when a scan
 * reopens it), and several threads call the natives of both libraries at
 * once while each library has a remote open. Every result must be whole
 * and correct. Virtual hardware: a packet remote on /dev/ttyUSB0, another
 * on "/dev/ttyUSB\u00e9", a 512-byte parallel remote on port 278.
 */
public final class HostThreadsTest {
    private HostThreadsTest() {}

    private static final int ROUNDS = 6;
    private static final List<String> failures = Collections.synchronizedList(new ArrayList<>());

    private static byte[] pattern(int n, int seed) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; ++i) b[i] = (byte) (i * 5 + seed * 29 + (i >> 7));
        return b;
    }

    private static void expect(String what, Object expected, Object actual) {
        boolean same = expected instanceof byte[] ? Arrays.equals((byte[]) expected, (byte[]) actual)
            : expected instanceof Object[] ? Arrays.equals((Object[]) expected, (Object[]) actual)
            : expected == null ? actual == null : expected.equals(actual);
        if (!same) failures.add(Thread.currentThread().getName() + ": " + what);
    }

    public static void main(String[] args) throws InterruptedException {
        String accented = "/dev/ttyUSB\u00e9";
        Check.equal("named port beyond ASCII", accented, QX52Serial.openRemote(accented));
        Check.equal("close it", 1, QX52Serial.closeRemote());
        Check.equal("a scan reopens the remembered port as written", accented, QX52Serial.openRemote(null));
        Check.equal("close it again", 1, QX52Serial.closeRemote());

        Check.equal("serial open", "/dev/ttyUSB0", QX52Serial.openRemote("/dev/ttyUSB0"));
        byte[] serialImage = pattern(4096, 1);
        Check.equal("serial image written", 4096, QX52Serial.writeRemote(0x1000, serialImage, 4096));
        byte[] info = new byte[40];
        Check.equal("information bytes", 1, QX52Serial.getQX6info(info, 40));
        Check.equal("parallel open", "278", QX5Parallel.openRemote("278"));
        /* the signature stays at addresses 2 to 9: the image starts at 16 */
        byte[] parallelImage = pattern(512, 2);
        Check.equal("parallel image written", 496,
            QX5Parallel.writeRemote(16, Arrays.copyOfRange(parallelImage, 16, 512), 496));

        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 2; ++t) {
            final int seed = t;
            threads.add(new Thread(() -> {
                for (int r = 0; r < ROUNDS; ++r) {
                    int offset = (seed * 700 + r * 300) % 2048, length = 1024 + r * 128;
                    byte[] got = new byte[length];
                    expect("serial read", length, QX52Serial.readRemote(0x1000 + offset, got, length));
                    expect("serial bytes", Arrays.copyOfRange(serialImage, offset, offset + length), got);
                }
            }, "serial reader " + t));
            threads.add(new Thread(() -> {
                for (int r = 0; r < ROUNDS; ++r) {
                    int offset = 16 + (seed * 100 + r * 40) % 200, length = 256;
                    byte[] got = new byte[length];
                    expect("parallel read", length, QX5Parallel.readRemote(offset, got, length));
                    expect("parallel bytes", Arrays.copyOfRange(parallelImage, offset, offset + length), got);
                }
            }, "parallel reader " + t));
        }
        /* a user interface asking for lists, names and the remote's identity meanwhile */
        threads.add(new Thread(() -> {
            for (int r = 0; r < ROUNDS * 4; ++r) {
                expect("serial list while open", 0, QX52Serial.getPortNames().length);
                expect("parallel list", new String[] {"378", "278", "3BC"}, QX5Parallel.getPortNames());
                expect("serial signature", "3JAVA01", QX52Serial.getRemoteSignature());
                expect("parallel signature", "QX5HOST1", QX5Parallel.getRemoteSignature());
                expect("serial name", "QX5.X Serial", QX52Serial.getInterfaceName());
                expect("parallel name", "QX5 Parallel", QX5Parallel.getInterfaceName());
                expect("connection code", 1, QX52Serial.getQX52InterfaceType());
                expect("serial size", 4096, QX52Serial.getRemoteEepromSize());
                byte[] again = new byte[40];
                expect("getQX6info", 1, QX52Serial.getQX6info(again, 40));
                expect("information bytes", info, again);
            }
        }, "interface"));
        for (Thread t : threads) t.start();
        for (Thread t : threads) {
            t.join(120_000);
            Check.isTrue(t.getName() + " finished", !t.isAlive());
        }
        if (!failures.isEmpty()) Check.fail(failures.size() + " wrong results, first: " + failures.get(0));
        Check.isTrue("every threaded result whole and correct", true);

        Check.equal("serial image intact", serialImage, readAll(4096));
        Check.equal("serial close", 1, QX52Serial.closeRemote());
        Check.equal("parallel close", 1, QX5Parallel.closeRemote());
        Check.done();
    }

    private static byte[] readAll(int size) {
        byte[] all = new byte[size];
        QX52Serial.readRemote(0x1000, all, size);
        return all;
    }
}
