package com.tessaline.qx5.test;

import java.util.Arrays;

/** Minimal assertions for the JVM tests: the first failure ends the run with status 1. */
public final class Check {
    private static int passed;

    private Check() {}

    public static void fail(String what) {
        System.out.println("FAILED: " + what);
        System.exit(1);
    }

    public static void isTrue(String what, boolean condition) {
        if (!condition) fail(what);
        ++passed;
    }

    public static void equal(String what, Object expected, Object actual) {
        boolean same = expected == null ? actual == null
            : (expected instanceof Object[] && actual instanceof Object[])
                ? Arrays.equals((Object[]) expected, (Object[]) actual)
                : (expected instanceof byte[] && actual instanceof byte[])
                    ? Arrays.equals((byte[]) expected, (byte[]) actual)
                    : expected.equals(actual);
        if (!same) fail(what + ": expected " + show(expected) + ", got " + show(actual));
        ++passed;
    }

    private static String show(Object o) {
        if (o instanceof Object[]) return Arrays.toString((Object[]) o);
        if (o instanceof byte[]) return Arrays.toString((byte[]) o);
        return String.valueOf(o);
    }

    /** Prints the closing line of a passing run. */
    public static void done() {
        System.out.println(passed + " passed, 0 failed");
    }
}
