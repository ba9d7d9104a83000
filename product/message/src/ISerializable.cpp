/*
 * Defines the virtual destructor that makes payloads polymorphic, which the Serializer's
 * dynamic_cast needs.
 */
#include <ombrix/ISerializable.h>

ISerializable::~ISerializable() = default;
