/* DLL entry point and the Windows-only JNI method of the parallel library.
 * Nothing is set up at load: the module state has its initial values. */
#include <windows.h>

#include "jni_binding.h"
#include "qx5_remote.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

extern "C" JNIEXPORT jboolean JNICALL
Java_com_tessaline_qx5_io_QX5Parallel_testIsInpOutDriverOpen(JNIEnv*, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return testIsInpOutDriverOpen() ? JNI_TRUE : JNI_FALSE;
}
