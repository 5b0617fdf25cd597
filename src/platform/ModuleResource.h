// Named resources carried inside a module file (program or shared library).
//
// A resource is a blob of bytes identified by a type and a name, both short
// texts ("VERSION" / "1", "XML" / "GUIDE", "ZIP" / "SETUP"). In an ELF module
// it is the whole content of the section `.vlres.<TYPE>.<NAME>`; the build
// adds one with `vl_add_resource` (cmake/Vorelta.cmake). The sections are not
// loaded into memory: resources are read from the module's file, found by its
// path or, for a module that is loaded, by an address inside it or its
// `Module` handle.
//
// An empty blob leaves no section (the linker drops empty sections), so an
// empty resource reads as none.
//
// Types and names are compared without regard to ASCII case, as on Windows.
// A type is made of letters, digits, '_' and '-'; a name may also hold '.'.
// Every offset and size of the file is checked against the file's length, so
// a truncated or garbled file is refused, never read past its end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Module;

// ".vlres." + type + "." + name; empty when the type or name is not valid.
std::string ResourceSectionName(std::string_view type, std::string_view name);
bool IsValidResourceType(std::string_view type);
bool IsValidResourceName(std::string_view name);

struct ResourceId {
  std::string type;
  std::string name;
};

// Why a read found nothing.
enum class ResourceError {
  None,
  NotFound,    // the module has no such resource
  NoFile,      // the module file cannot be opened or read
  NotAModule,  // not an ELF file of this machine's byte order, or garbled
};

// The bytes of resource `type`/`name` of the module file `modulePath`;
// nullopt when there is none or the file cannot be read (`error` tells why).
std::optional<std::string> ReadModuleResource(const std::filesystem::path& modulePath, std::string_view type,
                                              std::string_view name, ResourceError* error = nullptr);
// The same for a loaded module: the one holding `addressInModule` (the
// address of one of its functions or objects), or a `Module` handle.
std::optional<std::string> ReadModuleResource(const void* addressInModule, std::string_view type,
                                              std::string_view name, ResourceError* error = nullptr);
std::optional<std::string> ReadModuleResource(const Module& module, std::string_view type, std::string_view name,
                                              ResourceError* error = nullptr);

// Every resource of the module file, in file order; empty when it has none or
// cannot be read.
std::vector<ResourceId> ListModuleResources(const std::filesystem::path& modulePath,
                                            ResourceError* error = nullptr);

}  // namespace platform
