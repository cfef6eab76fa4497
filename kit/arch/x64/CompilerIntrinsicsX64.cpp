// The compiler emits calls to memset and memcpy for zero-initialised and
// copied structures; with no C library in the image, these provide them.
#include <Base.h>

extern "C" void *memset(void *Buffer, int Value, size_t Length) {
  void *Destination = Buffer;
  __asm__ __volatile__("rep stosb" : "+D"(Destination), "+c"(Length) : "a"(Value) : "memory");
  return Buffer;
}

extern "C" void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *To = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(To), "+S"(Source), "+c"(Length) : : "memory");
  return Destination;
}
