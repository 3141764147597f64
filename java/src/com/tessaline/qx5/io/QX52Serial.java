package com.tessaline.qx5.io;

/** Host side of the serial cable library (libqx52serial). */
public final class QX52Serial {
    static {
        System.loadLibrary("qx52serial");
    }

    private QX52Serial() {}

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
    public static native int getQX52InterfaceType();
    public static native int getQX6info(byte[] buffer, int length);
}
