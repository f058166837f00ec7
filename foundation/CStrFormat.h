// The argument sources of the string formatter. The engine (CStr::FormatFrom) asks a source
// for each argument in the type its conversion needs; a C variadic list is one source, and a
// fixed list of machine words (what the formatted exception constructors carry) is another.
// A word list never reads past its last word: a format that asks for more fails with string
// failure 3 instead of reading memory that was not passed.
#pragma once

#include <cstdint>
#include <type_traits>

#include "CStrMgr.h"

namespace velmor_detail {

class FormatArgumentSource {
public:
    virtual int NextInt() = 0;
    virtual long NextLong() = 0;
    virtual double NextDouble() = 0;
    virtual const void* NextPointer() = 0;

protected:
    ~FormatArgumentSource() = default;
};

class VaListSource final : public FormatArgumentSource {
public:
    explicit VaListSource(va_list& arguments) : m_Arguments(arguments) {}
    int NextInt() override { return va_arg(m_Arguments, int); }
    long NextLong() override { return va_arg(m_Arguments, long); }
    double NextDouble() override { return va_arg(m_Arguments, double); }
    const void* NextPointer() override { return va_arg(m_Arguments, const void*); }

private:
    va_list& m_Arguments;
};

// One formatter argument held as a machine word: integers sign- or zero-extended to 64 bits,
// pointers as their address.
struct FormatWord {
    intptr_t value = 0;
};

template <typename T>
struct IsFormatWord
    : std::integral_constant<bool, std::is_integral<T>::value || std::is_enum<T>::value || std::is_pointer<T>::value ||
                                       std::is_null_pointer<T>::value> {};

template <typename T>
FormatWord MakeFormatWord(T argument)
{
    static_assert(IsFormatWord<T>::value, "formatted exception arguments are integers, enumerations or pointers");
    FormatWord word;
    if constexpr (std::is_pointer<T>::value) {
        word.value = reinterpret_cast<intptr_t>(argument);
    } else if constexpr (std::is_null_pointer<T>::value) {
        word.value = 0;
    } else {
        word.value = static_cast<intptr_t>(argument);
    }
    return word;
}

class WordListSource final : public FormatArgumentSource {
public:
    WordListSource(const FormatWord* words, int count) : m_Words(words), m_Count(count) {}
    int NextInt() override { return static_cast<int>(Next()); }
    long NextLong() override { return static_cast<long>(Next()); }
    double NextDouble() override { return static_cast<double>(Next()); }
    const void* NextPointer() override { return reinterpret_cast<const void*>(Next()); }

private:
    intptr_t Next()
    {
        if (m_Used >= m_Count) {
            CStr::ThrowPgmError();
        }
        return m_Words[m_Used++].value;
    }

    const FormatWord* m_Words;
    int m_Count;
    int m_Used = 0;
};

}  // namespace velmor_detail
