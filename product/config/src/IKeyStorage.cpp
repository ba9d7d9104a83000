/*
 * Defines the virtual destructor outside the header, giving the vtable one home.
 */
#include <ombrix/IKeyStorage.h>

IKeyStorage::~IKeyStorage() = default;
