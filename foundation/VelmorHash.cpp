// The hash and compare functions of VelmorHash tables.
//
// The text hashes share Jenkins's one-at-a-time mixing in 32-bit unsigned arithmetic; their
// values are part of nothing stored or sent, but tables of the same key kind must pair a hash
// with the compare that treats the same keys as equal (StringHash with StringCompare,
// IStringHash with IStringCompare), or equal keys land in different buckets.
#include "VelmorHash.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

inline unsigned int Mix(unsigned int h, unsigned char c)
{
    h += c;
    h += h << 10;
    h ^= h >> 6;
    return h;
}

inline unsigned int Finish(unsigned int h, int bucketCount)
{
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return bucketCount != 0 ? h % static_cast<unsigned int>(bucketCount) : h;
}

}  // namespace

unsigned int StringHash(const char* key, int bucketCount)
{
    unsigned int h = 0;
    if (key != nullptr) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
            h = Mix(h, *p);
        }
    }
    return Finish(h, bucketCount);
}

unsigned int IStringHash(const char* key, int bucketCount)
{
    unsigned int h = 0;
    if (key != nullptr) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
            h = Mix(h, static_cast<unsigned char>(tolower(*p)));
        }
    }
    return Finish(h, bucketCount);
}

unsigned int CStrHash(CStr key, int bucketCount)
{
    return StringHash(key, bucketCount);
}

unsigned int ByteHash(const unsigned char* key, int length, int bucketCount)
{
    unsigned int h = 0;
    for (int i = 0; i < length; ++i) {
        h = Mix(h, key[i]);
    }
    return Finish(h, bucketCount);
}

unsigned int IntHash(int key, int bucketCount)
{
    return static_cast<unsigned int>(key) % static_cast<unsigned int>(bucketCount);
}

unsigned int UIntHash(unsigned int key, int bucketCount)
{
    return key % static_cast<unsigned int>(bucketCount);
}

unsigned int ULongHash(unsigned long key, int bucketCount)
{
    return static_cast<unsigned int>(key % static_cast<unsigned long>(static_cast<unsigned int>(bucketCount)));
}

unsigned int Int64Hash(long key, int bucketCount)
{
    return static_cast<unsigned int>(static_cast<unsigned long>(key)) % static_cast<unsigned int>(bucketCount);
}

int StringCompare(const char* a, const char* b)
{
    return strcmp(a, b);
}

int IStringCompare(const char* a, const char* b)
{
    return strcasecmp(a, b);
}

int CStrCompare(CStr a, CStr b)
{
    return strcmp(a, b);
}

int IntCompare(int a, int b)
{
    return static_cast<int>(static_cast<unsigned int>(b) - static_cast<unsigned int>(a));
}

int UIntCompare(unsigned int a, unsigned int b)
{
    return static_cast<int>(b - a);
}

int ULongCompare(unsigned long a, unsigned long b)
{
    return a < b ? 1 : (a > b ? -1 : 0);
}

int Int64Compare(long a, long b)
{
    return a < b ? 1 : (a > b ? -1 : 0);
}
