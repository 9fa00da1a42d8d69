// What copying a secret leaves behind outside the buffers that held it.  The
// string functions (strchr, strlen, memcpy) load text into vector registers,
// and AVX-512 builds of them use registers no later code touches, so a
// password scanned once stays there; from there every lazy symbol binding
// and every signal saves it on a stack, and every new thread starts with a
// copy.
#pragma once

// Clears the vector registers of the calling thread, then the stack below the
// caller's frame that earlier calls saved registers on.  Called on the main
// thread once its own copies of the secret are wiped, before it starts any
// other thread.
void wipe_secret_traces();
