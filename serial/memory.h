/* Memory access helpers shared by the transfer functions. */
#ifndef QX52_MEMORY_H
#define QX52_MEMORY_H

/* For a packet remote with pages larger than one byte and a `value` that is
 * not a whole number of pages: (value / pageSize + extraPages) pages, in
 * bytes; otherwise `value`. 64 bits, so a huge size cannot wrap. */
long long roundToPages(int value, int extraPages);

#endif
