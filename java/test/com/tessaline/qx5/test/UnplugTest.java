package com.tessaline.qx5.test;

import com.tessaline.qx5.io.QX52Serial;
import java.io.File;
import java.io.IOException;
import java.util.Arrays;

/**
 * One long-lived host process through real USB unplugs and replugs of the
 * adapter its remote hangs on (run in a QEMU guest by tests/kernel). args[0]
 * is a shell command that unplugs the adapter and returns once the kernel
 * has let it go; args[1] plugs a new one in; args[2] is "closed" or "open".
 * Every call must end within its bound and never hand back wrong data, and
 * after the replug the remote must be usable again: "closed", after a close
 * (twice); "open", also when the port had not been closed, where the kernel
 * gives the new adapter another name.
 */
public final class UnplugTest {
    private UnplugTest() {}

    private static final long CALL_BOUND_NS = 20_000_000_000L;

    private static void shell(String command) {
        try {
            Process p = new ProcessBuilder("bash", "-c", command).inheritIO().start();
            Check.equal("command: " + command, 0, p.waitFor());
        } catch (IOException | InterruptedException e) {
            Check.fail(command + ": " + e);
        }
    }

    private static Thread later(String command, long delayMs) {
        Thread t = new Thread(() -> {
            try {
                Thread.sleep(delayMs);
            } catch (InterruptedException e) {
                return;
            }
            shell(command);
        });
        t.start();
        return t;
    }

    private static int read(String what, int address, byte[] buffer) {
        long t0 = System.nanoTime();
        int result = QX52Serial.readRemote(address, buffer, buffer.length);
        long ns = System.nanoTime() - t0;
        System.out.printf("%s: %d after %.1f s%n", what, result, ns / 1e9);
        Check.isTrue(what + " ends within its bound", ns < CALL_BOUND_NS);
        return result;
    }

    /** The first USB serial node that exists, waiting up to 30 s for one. */
    private static String waitForAdapter() {
        for (int tries = 0; tries < 300; ++tries) {
            for (int n = 0; n < 10; ++n) {
                String name = "/dev/ttyUSB" + n;
                if (new File(name).exists()) return name;
            }
            try {
                Thread.sleep(100);
            } catch (InterruptedException e) {
                break;
            }
        }
        Check.fail("no adapter came back");
        return null;
    }

    private static int write(String what, int address, byte[] data) {
        long t0 = System.nanoTime();
        int result = QX52Serial.writeRemote(address, data, data.length);
        long ns = System.nanoTime() - t0;
        System.out.printf("%s: %d after %.1f s%n", what, result, ns / 1e9);
        Check.isTrue(what + " ends within its bound", ns < CALL_BOUND_NS);
        return result;
    }

    /* The adapter goes while the host sends: QEMU 7.2 dies (in usb_wakeup)
     * when its adapter is deleted while bytes arrive for it, so the unplug
     * comes while the remote mostly listens. */
    private static void interruptedWrite(String what, String unplug, int start, byte[] image) {
        Thread t = later(unplug, 300);
        int r = write(what, start, image);
        Check.isTrue(what + " fails or is whole", r == -1 || r == image.length);
        try {
            t.join();
        } catch (InterruptedException e) {
            Check.fail("interrupted");
        }
        byte[] some = new byte[64];
        Arrays.fill(some, (byte) 0x33);
        Check.equal(what + ": a read once the adapter is gone fails", -1, read(what + ", a read", start, some));
    }

    /**
     * After an interrupted write every byte holds its old or its new value,
     * or is erased (the remote's flash is erased page by page before it is
     * written); then a whole write and read work.
     */
    private static void usableAgain(String what, int start, byte[] before, byte[] written) {
        byte[] now = new byte[before.length];
        Check.equal(what + ": read", before.length, read(what + ": read", start, now));
        boolean sound = true;
        for (int i = 0; i < now.length; ++i) {
            sound &= now[i] == before[i] || now[i] == written[i] || now[i] == (byte) 0xFF;
        }
        Check.isTrue(what + ": every byte old, new or erased", sound);
        Check.equal(what + ": write", before.length, write(what + ": write", start, before));
        Check.equal(what + ": read back", before.length, read(what + ": read back", start, now));
        Check.equal(what + ": the memory as written", before, now);
    }

    public static void main(String[] args) {
        String unplug = args[0], replug = args[1];
        boolean leftOpen = args[2].equals("open");
        Check.equal("open", "/dev/ttyUSB0", QX52Serial.openRemote("/dev/ttyUSB0"));
        int start = QX52Serial.getRemoteEepromAddress();
        int size = QX52Serial.getRemoteEepromSize();
        byte[] reference = new byte[size];
        Check.equal("first read", size, read("first read", start, reference));

        byte[] image = new byte[size];
        for (int i = 0; i < size; ++i) image[i] = (byte) (reference[i] ^ 0x5A);

        /* unplugged in the middle of a write, closed, plugged in again */
        interruptedWrite("write during the unplug", unplug, start, image);
        Check.equal("close after the unplug", 0, QX52Serial.closeRemote());
        shell(replug);
        String port = waitForAdapter();
        Check.equal("reopened by name", port, QX52Serial.openRemote(port));
        usableAgain("after the replug", start, reference, image);

        /* unplugged again; closed or left open; plugged in again */
        interruptedWrite("write during the second unplug", unplug, start, image);
        if (!leftOpen) Check.equal("close after the second unplug", 0, QX52Serial.closeRemote());
        shell(replug);
        String renamed = waitForAdapter();
        System.out.println("the new adapter: " + renamed);
        String found = QX52Serial.openRemote(null);
        Check.equal("a scan finds the new adapter", renamed, found);
        usableAgain("on the new adapter", start, reference, image);
        Check.equal("close", 1, QX52Serial.closeRemote());
        Check.done();
    }
}
