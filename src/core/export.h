#pragma once

// Marks a C function that the shared library exports.
#define KV_EXPORT extern "C" __attribute__((visibility("default")))
