/* Four upper-case hex digits of a value's low 16 bits, for the debug trace. */
#ifndef QX5_HEXWORD_H
#define QX5_HEXWORD_H

/* Writes into one static buffer and returns it; each call overwrites the
 * text of the one before. 0x378 gives "0378", -5 gives "FFFB". */
const char* hexWord(int value);

#endif
