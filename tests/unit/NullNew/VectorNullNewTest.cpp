// The vector when the global operator new[] returns null, as the kernel's
// does once its heap has run out. This process replaces its own new[] and
// delete[] (so it is a binary of its own). Built with the kernel's flags a
// new-expression checks for null; without them the compiler may take the
// result as never null and drop the vector's own test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include <vector.hpp>

// The operators live in a unit of their own (NullNewOperators.cpp): seen
// here, their body would tell the compiler that null is possible.
extern bool HeapExhausted;

namespace
{
    class VectorNullNew : public ::testing::Test
    {
    protected:
        void TearDown() override { HeapExhausted = false; }
    };

    template <class T> std::vector<T> Contents(Vector<T> &V) { return std::vector<T>(V.begin(), V.end()); }
}

TEST_F(VectorNullNew, AnEmptyVectorStaysEmpty)
{
    Vector<long> V;
    HeapExhausted = true;
    V.push_back(1);
    V.reserve(8);
    V.resize(3);
    HeapExhausted = false;
    EXPECT_EQ(V.size(), 0u);
    EXPECT_EQ(V.capacity(), 0u);
    EXPECT_EQ(V.begin(), nullptr);
}

TEST_F(VectorNullNew, AFullVectorKeepsItsElementsAndBuffer)
{
    Vector<long> V;
    for (long i = 0; i < 5; i++)
        V.push_back(i);
    long *Buffer = V.begin();
    HeapExhausted = true;
    V.push_back(5);
    V.reserve(20);
    V.resize(9);
    HeapExhausted = false;
    EXPECT_EQ(V.begin(), Buffer);
    EXPECT_EQ(V.capacity(), 5u);
    EXPECT_EQ(Contents(V), (std::vector<long>{0, 1, 2, 3, 4}));
}

TEST_F(VectorNullNew, CopiesWithoutABufferAreEmpty)
{
    Vector<long> Source(3, 7);
    HeapExhausted = true;
    Vector<long> Copy(Source);
    Vector<long> Sized(4, 1);
    Vector<long> Assigned;
    Assigned = Source;
    HeapExhausted = false;
    EXPECT_EQ(Copy.size(), 0u);
    EXPECT_EQ(Sized.size(), 0u);
    EXPECT_EQ(Assigned.size(), 0u);
    EXPECT_EQ(Contents(Source), (std::vector<long>{7, 7, 7}));
}
