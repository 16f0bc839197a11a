/* The hardware engine library is linked from the whole static archives of
 * the engine and the middleware; this unit only gives the target a source. */
typedef int kora_library_unit;
