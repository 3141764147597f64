package com.tessaline.qx5.io;

/** Host side of the parallel-port cable library (libqx5parallel / QX5Parallel.dll). */
public final class QX5Parallel {
    static {
        System.loadLibrary("qx5parallel");
    }

    private QX5Parallel() {}

    public static native String getInterfaceName();
    public static native String getInterfaceVersion();
    public static native String[] getPortNames();
    public static native String openRemote(String portName);
    public static native int closeRemote();
    public static native String getRemoteSignature();
    public static native int getRemoteEepromAddress();
    public static native int getRemoteEepromSize();
    public static native int readRemote(int address, byte[] buffer, int length);
    public static native int writeRemote(int address, byte[] buffer, int length);

    /** Windows build only: whether the port driver library reports its driver open. */
    public static native boolean testIsInpOutDriverOpen();
}
