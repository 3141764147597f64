// A Java host on the installed jar and libraries: the serial library on the
// virtual serial line (preloaded by the test), the parallel one for its name
// and version only, so no port is touched. Prints one key=value per result.
import com.tessaline.qx5.io.QX52Serial;
import com.tessaline.qx5.io.QX5Parallel;

public class Host {
    public static void main(String[] args) {
        System.out.println("parallel=" + QX5Parallel.getInterfaceName() + " " + QX5Parallel.getInterfaceVersion());
        System.out.println("serial=" + QX52Serial.getInterfaceName() + " " + QX52Serial.getInterfaceVersion());
        System.out.println("port=" + QX52Serial.openRemote(args[0]));
        byte[] bytes = new byte[4];
        int n = QX52Serial.readRemote(QX52Serial.getRemoteEepromAddress(), bytes, bytes.length);
        StringBuilder hex = new StringBuilder();
        for (byte b : bytes)
            hex.append(String.format("%02x", b & 0xff));
        System.out.println("read=" + n + " " + hex);
        System.out.println("close=" + QX52Serial.closeRemote());
    }
}
