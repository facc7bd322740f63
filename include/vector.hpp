#pragma once
// A growable array in one heap block. All fields zero is the empty vector,
// so a global Vector is usable although no static constructor ever runs.
#include <types.hpp>

// The runtime's array-length failure. Ours returns (it only reports), so the
// vector carries on without the buffer it asked for.
EXTERNC void __cxa_throw_bad_array_new_length();

template <class T>
class Vector
{
private:
    uint64_t VectorSize = 0;
    uint64_t VectorCapacity = 0;
    T *VectorBuffer = nullptr;

    static void ClearBytes(T *Slot)
    {
        unsigned char *Bytes = reinterpret_cast<unsigned char *>(Slot);
        for (size_t i = 0; i < sizeof(T); i++)
            Bytes[i] = 0;
    }

    void CopyFrom(const Vector &Other)
    {
        reserve(Other.VectorSize);
        if (VectorCapacity < Other.VectorSize)
            return; // no buffer: stay empty rather than half-copied
        for (uint64_t i = 0; i < Other.VectorSize; i++)
            VectorBuffer[i] = Other.VectorBuffer[i];
        VectorSize = Other.VectorSize;
    }

public:
    typedef T *iterator;

    Vector() : VectorSize(0), VectorCapacity(0), VectorBuffer(nullptr) {}

    // Size value-initialised elements.
    explicit Vector(uint64_t Size) : Vector(Size, T()) {}

    Vector(uint64_t Size, const T &Initial)
    {
        reserve(Size);
        if (VectorCapacity < Size)
            return;
        for (uint64_t i = 0; i < Size; i++)
            VectorBuffer[i] = Initial;
        VectorSize = Size;
    }

    Vector(const Vector &Other) { CopyFrom(Other); }

    Vector &operator=(const Vector &Other)
    {
        if (this == &Other)
            return *this;
        if (VectorBuffer)
            delete[] VectorBuffer;
        VectorBuffer = nullptr;
        VectorSize = 0;
        VectorCapacity = 0;
        CopyFrom(Other);
        return *this;
    }

    ~Vector()
    {
        if (VectorBuffer)
            delete[] VectorBuffer;
    }

    iterator begin() { return VectorBuffer; }
    iterator end() { return VectorBuffer + size(); }

    uint64_t size() const { return VectorSize; }
    uint64_t capacity() const { return VectorCapacity; }
    bool empty() const { return VectorSize == 0; }

    // Unchecked, like operator[]: only for a vector that is not empty.
    T &front() { return VectorBuffer[0]; }
    T &back() { return VectorBuffer[VectorSize - 1]; }

    T &operator[](uint64_t Index) { return VectorBuffer[Index]; }

    void push_back(const T &Value)
    {
        // Copy first: Value may live in the buffer that reserve releases.
        T Copy = Value;
        if (VectorSize >= VectorCapacity)
            reserve(VectorCapacity + 5);
        if (VectorSize >= VectorCapacity)
            return; // the buffer could not grow
        VectorBuffer[VectorSize++] = Copy;
    }

    void pop_back()
    {
        if (VectorSize > 0)
            VectorSize--;
    }

    void reverse()
    {
        if (VectorSize < 2)
            return;
        for (uint64_t Low = 0, High = VectorSize - 1; Low < High; Low++, High--)
        {
            T Swap = VectorBuffer[Low];
            VectorBuffer[Low] = VectorBuffer[High];
            VectorBuffer[High] = Swap;
        }
    }

    // New slots are value-initialised; if the buffer cannot grow nothing
    // changes.
    void resize(uint64_t Size)
    {
        if (Size > VectorCapacity)
        {
            reserve(Size);
            if (Size > VectorCapacity)
                return;
        }
        for (uint64_t i = VectorSize; i < Size; i++)
            VectorBuffer[i] = T();
        VectorSize = Size;
    }

    // Drops the elements and keeps the buffer.
    void clear() { VectorSize = 0; }

    // Always moves to a new buffer of exactly Capacity slots; shrinking
    // drops the elements that no longer fit. When no buffer can be had the
    // vector is left exactly as it was.
    void reserve(uint64_t Capacity)
    {
        if (VectorBuffer == nullptr)
        {
            VectorSize = 0;
            VectorCapacity = 0;
        }
        // An array's size in bytes must fit in a signed 64-bit count.
        if (Capacity > static_cast<uint64_t>(INT64_MAX) / sizeof(T))
        {
            __cxa_throw_bad_array_new_length();
            return;
        }
        // Null once the kernel's heap has run out.
        T *NewBuffer = new T[Capacity];
        if (NewBuffer == nullptr)
            return;
        uint64_t Keep = VectorSize < Capacity ? VectorSize : Capacity;
        for (uint64_t i = 0; i < Keep; i++)
            NewBuffer[i] = VectorBuffer[i];
        VectorSize = Keep;
        VectorCapacity = Capacity;
        if (VectorBuffer)
            delete[] VectorBuffer;
        VectorBuffer = NewBuffer;
    }

    // Takes the element out, closing the gap; capacity and buffer stay.
    void remove(uint64_t Position)
    {
        if (Position >= VectorSize)
            return;
        ClearBytes(&VectorBuffer[Position]);
        for (uint64_t i = Position; i + 1 < VectorSize; i++)
            VectorBuffer[i] = VectorBuffer[i + 1];
        VectorSize--;
    }
};
