// An OpenGL library as a broken installation may have it: it carries the
// library's name and none of its entry points.
extern "C" __attribute__((visibility("default"))) int vesk_gl_without_swap = 1;
