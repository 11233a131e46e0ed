/* A plain C caller of the contract test library, through the raw function tables only. */

#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The fields take 4 + 2 + 2 + 8 bytes, 16 in all with no padding, as the library's ids do. */
typedef struct {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} Iid;

/* The count sets the length, so data needs no terminator and may contain zero bytes. */
typedef struct {
    const char* data;
    uint32_t count;
} StringIn;

/* Lets the library ask for room once it knows the size: it passes target back to setSize and
   writes to the memory returned. */
typedef struct {
    void* target;
    void* (*setSize)(void* target, uint32_t count);
} ArrayOut;

typedef struct {
    float x, y, z;
} Point;

typedef struct Object Object;

/* Slot order must follow the declaration of ICalculator after the three base slots. The unused
   reverse slot is kept as a plain pointer so the later ones stay in position, and the table can
   end early because it's only read through a pointer. */
typedef struct {
    uint32_t (*QueryInterface)(Object* self, const Iid* id, void** out);
    uint32_t (*AddRef)(Object* self);
    uint32_t (*Release)(Object* self);
    uint32_t (*add)(Object* self, int32_t a, int32_t b, int32_t* sum);
    uint32_t (*fail)(Object* self, uint32_t kind, StringIn message);
    uint32_t (*echo)(Object* self, StringIn text, ArrayOut out);
    void* reverse;
    uint32_t (*isPositive)(Object* self, int32_t value, uint32_t* positive);
    uint32_t (*length)(Object* self, Point p, float* length);
    uint32_t (*scaled)(Object* self, const Point* p, float factor, Point* out);
} CalculatorTable;

/* This table has no AddRef or Release, so an object reached through it is not counted. */
typedef struct {
    uint32_t (*QueryInterface)(Object* self, const Iid* id, void** out);
    uint32_t (*getMessage)(Object* self, ArrayOut out);
    uint32_t (*setMessage)(Object* self, StringIn text);
} ExceptionDataTable;

struct Object {
    const void* table;
};

typedef struct {
    char bytes[64];
    uint32_t size;
} Buffer;

/* Accepts up to 64 bytes. A count of 65 returns NULL and leaves size as it was, while a count of 0
   also returns NULL but records the size. */
static void* sizeBuffer(void* target, uint32_t count) {
    Buffer* buffer = (Buffer*)target;
    if (count > sizeof buffer->bytes) return NULL;
    buffer->size = count;
    return count > 0 ? buffer->bytes : NULL;
}

static const Iid calculatorId = {0x5E0D8C41, 0x2B7A, 0x4F0E, {0x9A, 0x63, 0x1C, 0x2D, 0x3E, 0x4F, 0x50, 0x61}};
static const Iid exceptionDataId = {0x97122FF5, 0xCEAA, 0x4C40, {0x96, 0x27, 0x12, 0xAA, 0xB7, 0x4A, 0x5D, 0xAF}};

/* Leaves the enclosing function with 1 at the first failed condition, so it needs report and
   reportSize in scope. */
#define CHECK(condition)                                                               \
    do {                                                                               \
        if (!(condition)) {                                                            \
            snprintf(report, reportSize, "%s:%d: %s", __FILE__, __LINE__, #condition); \
            return 1;                                                                  \
        }                                                                              \
    } while (0)

int plainCClient(const char* path, char* report, size_t reportSize) {
    void* handle = dlopen(path, RTLD_LAZY);
    CHECK(handle != NULL);
    uint32_t (*entry)(void*, void**) = (uint32_t(*)(void*, void**))dlsym(handle, "getLibraryInterface");
    CHECK(entry != NULL);

    Object* root = NULL;
    CHECK(entry(NULL, (void**)&root) == 0 && root != NULL);
    Object* calculator = NULL;
    const CalculatorTable* rootTable = (const CalculatorTable*)root->table;
    CHECK(rootTable->QueryInterface(root, &calculatorId, (void**)&calculator) == 0);
    /* Release returns what is left: the one reference that the query gave to calculator. */
    CHECK(rootTable->Release(root) == 1);
    const CalculatorTable* t = (const CalculatorTable*)calculator->table;

    int32_t sum = 0;
    CHECK(t->add(calculator, 40, 2, &sum) == 0 && sum == 42);

    StringIn text = {"a\0b", 3};
    /* The size starts at 99 so that the 3 checked below must have come from the callback. */
    Buffer buffer = {{0}, 99};
    ArrayOut out = {&buffer, sizeBuffer};
    CHECK(t->echo(calculator, text, out) == 0 && buffer.size == 3 && memcmp(buffer.bytes, "a\0b", 3) == 0);

    uint32_t positive = 0;
    CHECK(t->isPositive(calculator, 5, &positive) == 0 && positive == 0xFFFFFFFFu);

    Point p = {3.0f, 4.0f, 12.0f};
    float length = 0.0f;
    CHECK(t->length(calculator, p, &length) == 0 && fabsf(length - 13.0f) < 1e-5f);
    Point scaled = {0};
    CHECK(t->scaled(calculator, &p, 2.0f, &scaled) == 0 && scaled.z == 24.0f);

    StringIn message = {"bad value", 9};
    /* Kind 0 makes the library throw std::invalid_argument, which has to arrive here as a return
       code. */
    CHECK(t->fail(calculator, 0, message) == 0x80070057u);
    Object* data = NULL;
    /* The message is read from the same object that failed, and data is borrowed, so it's not
       released. */
    CHECK(t->QueryInterface(calculator, &exceptionDataId, (void**)&data) == 0 && data != NULL);
    const ExceptionDataTable* d = (const ExceptionDataTable*)data->table;
    CHECK(d->getMessage(data, out) == 0 && buffer.size == 9 && memcmp(buffer.bytes, "bad value", 9) == 0);

    /* Zero confirms that none of the calls above left a reference behind. */
    CHECK(t->Release(calculator) == 0);
    return 0;
}
