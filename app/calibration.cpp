/*
 * Turns a calibration, given as JSON text or as a file path, into an unpacked CalibrationT by
 * parsing it twice. A parser with the relaxed schema first accepts structs that lack fields;
 * struct_completer then walks the resulting buffer along the strict schema and writes JSON with
 * those structs filled in. A parser with the strict schema reads that text, and its buffer is
 * verified before it is unpacked. Parser errors leave through fail() as std::runtime_error, while
 * disagreement between the two schemas is a std::logic_error. camera_roll() stands apart and reads
 * one angle from camera settings that are already unpacked.
 */
#include "app/calibration.hpp"

#include <boost/log/trivial.hpp>

#include <flatbuffers/idl.h>
#include <flatbuffers/reflection.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvane::fbs {
extern const char* const calibration_schema_idl;
extern const char* const relaxed_calibration_schema_idl;
}  // namespace orvane::fbs

namespace orvane::gui::backend {

namespace {

// Added to both schema texts, since the parser needs a root type before it can read a JSON object,
// and complete() dereferences the root_struct_def_ it sets. The leading newline keeps it off the
// schema's last line, which may be a comment.
const std::string root_line = "\nroot_type Calibration;\n";

[[noreturn]] void fail(const std::string& parser_error) {
  throw std::runtime_error("Parsing calibration config failed: " + parser_error);
}

// Only the first character decides, so text that begins with a space or a newline is taken as a
// path.
std::string read_value(const std::string& value) {
  if (!value.empty() && value.front() == '{') return value;
  std::ifstream file(value, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// FlatBuffers' JSON reader wants every field of a struct. The relaxed schema
// reads structs as tables, so fields may be left out; this writes the parsed
// tree back as JSON in which each struct is complete, missing fields as 0.
class struct_completer {
 public:
  struct_completer(const flatbuffers::Parser& strict, const flatbuffers::Parser& relaxed)
      : strict_(strict), relaxed_(relaxed) {}

  // The buffer must have been built with the relaxed schema, because its fields are found by that
  // schema's offsets while the strict schema decides what is written.
  std::string complete(const uint8_t* buffer) {
    out_.clear();
    write_table(flatbuffers::GetRoot<flatbuffers::Table>(buffer), *strict_.root_struct_def_);
    return out_;
  }

 private:
  // Definitions are paired by namespace and name, so both schemas must declare a struct under the
  // same full name. A miss is a logic_error because the schemas, not the user's input, are at
  // odds.
  const flatbuffers::StructDef& relaxed_def(const flatbuffers::StructDef& strict_def) const {
    const auto* def = relaxed_.LookupStruct(strict_def.defined_namespace->GetFullyQualifiedName(strict_def.name));
    if (!def) throw std::logic_error("relaxed calibration schema lacks " + strict_def.name);
    return *def;
  }

  // The type comes from the strict schema and the offset from the relaxed one. A null table means
  // that the whole enclosing struct was left out, and gives the zero value.
  void write_scalar(const flatbuffers::Table* table, const flatbuffers::FieldDef& relaxed_field,
                    flatbuffers::BaseType type) {
    const auto offset = relaxed_field.value.offset;
    const bool present = table && table->CheckField(offset);
    switch (type) {
      case flatbuffers::BASE_TYPE_BOOL:
        out_ += present && table->GetField<uint8_t>(offset, 0) ? "true" : "false";
        break;
      case flatbuffers::BASE_TYPE_FLOAT:
        // FloatToString uses fixed notation and trims trailing zeros, so 9 limits the digits after
        // the point: 0.5f becomes 0.5.
        out_ += flatbuffers::FloatToString(present ? table->GetField<float>(offset, 0) : 0.0f, 9);
        break;
      case flatbuffers::BASE_TYPE_DOUBLE:
        out_ += flatbuffers::FloatToString(present ? table->GetField<double>(offset, 0) : 0.0, 17);
        break;
      default:
        // Integers: every calibration integer fits in 64 bits, defaults are 0.
        out_ += present ? flatbuffers::NumToString(flatbuffers::GetAnyValueI(
                              static_cast<reflection::BaseType>(type), table->GetAddressOf(offset)))
                        : "0";
        break;
    }
  }

  // A struct of the strict schema, stored as a (possibly absent) table.
  void write_struct(const flatbuffers::Table* table, const flatbuffers::StructDef& strict_def) {
    const auto& relaxed = relaxed_def(strict_def);
    out_ += '{';
    bool first = true;
    // There is no presence test here, unlike in write_table(), so absent fields are written too.
    // With a null table, a struct of two floats x and y becomes {x:0.0,y:0.0}.
    for (const auto* field : strict_def.fields.vec) {
      if (!first) out_ += ',';
      first = false;
      // The name goes out unquoted, which the parser accepts unless its strict_json option is set.
      out_ += field->name + ':';
      const auto* relaxed_field = relaxed.fields.Lookup(field->name);
      const auto& type = field->value.type;
      if (type.base_type == flatbuffers::BASE_TYPE_STRUCT) {
        // GetPointer gives null for an absent field, and that null is passed down so that nested
        // structs are filled with zeros as well.
        write_struct(table ? table->GetPointer<const flatbuffers::Table*>(relaxed_field->value.offset) : nullptr,
                     *type.struct_def);
      } else if (type.base_type == flatbuffers::BASE_TYPE_ARRAY) {
        // The uint8_t element type only gives access to the length and the first byte;
        // write_array() works out the real element size from the schema.
        const auto* vec = table ? table->GetPointer<const flatbuffers::Vector<uint8_t>*>(relaxed_field->value.offset)
                                : nullptr;
        write_array(vec, type);
      } else {
        write_scalar(table, *relaxed_field, type.base_type);
      }
    }
    out_ += '}';
  }

  // A fixed-size array read as a vector: short ones are padded with 0, long
  // ones are written whole so the strict parser reports them.
  void write_array(const flatbuffers::Vector<uint8_t>* vec, const flatbuffers::Type& type) {
    const auto given = vec ? vec->size() : 0u;
    // With a fixed length of 3, two given values yield three entries, the last one 0, while four
    // given values yield four.
    const auto length = std::max<flatbuffers::uoffset_t>(given, type.fixed_length);
    const auto element = type.element;
    const auto element_size = flatbuffers::SizeOf(element);
    out_ += '[';
    for (flatbuffers::uoffset_t i = 0; i < length; ++i) {
      if (i) out_ += ',';
      if (i >= given) {
        out_ += '0';
        continue;
      }
      // Data() is a byte pointer, hence the scaling by element size. The vector cannot be null
      // here, as i is below its size.
      const uint8_t* p = vec->Data() + i * element_size;
      if (element == flatbuffers::BASE_TYPE_FLOAT)
        out_ += flatbuffers::FloatToString(flatbuffers::ReadScalar<float>(p), 9);
      else if (element == flatbuffers::BASE_TYPE_DOUBLE)
        out_ += flatbuffers::FloatToString(flatbuffers::ReadScalar<double>(p), 17);
      else
        out_ += flatbuffers::NumToString(flatbuffers::GetAnyValueI(static_cast<reflection::BaseType>(element), p));
    }
    out_ += ']';
  }

  void write_table(const flatbuffers::Table* table, const flatbuffers::StructDef& strict_def) {
    const auto& relaxed = relaxed_def(strict_def);
    out_ += '{';
    bool first = true;
    for (const auto* field : strict_def.fields.vec) {
      const auto* relaxed_field = relaxed.fields.Lookup(field->name);
      const auto offset = relaxed_field->value.offset;
      // Absent table fields are skipped rather than zeroed, so the strict parser applies its own
      // defaults and optional fields stay absent.
      if (!table->CheckField(offset)) continue;
      if (!first) out_ += ',';
      first = false;
      out_ += field->name + ':';
      const auto& type = field->value.type;
      switch (type.base_type) {
        // FlatBuffers uses this base type for structs and tables alike; the fixed flag tells them
        // apart.
        case flatbuffers::BASE_TYPE_STRUCT:
          if (type.struct_def->fixed)
            write_struct(table->GetPointer<const flatbuffers::Table*>(offset), *type.struct_def);
          else
            write_table(table->GetPointer<const flatbuffers::Table*>(offset), *type.struct_def);
          break;
        case flatbuffers::BASE_TYPE_VECTOR: {
          // The calibration holds vectors of tables only.
          if (type.element != flatbuffers::BASE_TYPE_STRUCT)
            throw std::logic_error("unexpected vector type in calibration schema: " + field->name);
          out_ += '[';
          const auto* vec = table->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>*>(offset);
          for (flatbuffers::uoffset_t i = 0; i < vec->size(); ++i) {
            if (i) out_ += ',';
            // Vectors of structs were vectors of tables in the relaxed form.
            if (type.struct_def->fixed)
              write_struct(vec->Get(i), *type.struct_def);
            else
              write_table(vec->Get(i), *type.struct_def);
          }
          out_ += ']';
          break;
        }
        default:
          write_scalar(table, *relaxed_field, type.base_type);
          break;
      }
    }
    out_ += '}';
  }

  const flatbuffers::Parser& strict_;
  const flatbuffers::Parser& relaxed_;
  std::string out_;
};

}  // namespace

std::unique_ptr<orvane::fbs::CalibrationT> parse_calibration(const std::string& value) {
  const std::string json = read_value(value);

  flatbuffers::Parser strict;
  if (!strict.Parse((std::string(orvane::fbs::calibration_schema_idl) + root_line).c_str())) fail(strict.error_);
  flatbuffers::Parser relaxed;
  if (!relaxed.Parse((std::string(orvane::fbs::relaxed_calibration_schema_idl) + root_line).c_str()))
    fail(relaxed.error_);

  // The relaxed reader reports real mistakes (unknown fields, bad values)
  // with the parser's own message.
  if (!relaxed.Parse(json.c_str())) fail(relaxed.error_);
  // Must follow the JSON parse, which fills relaxed.builder_. The result is a separate string,
  // independent of that buffer.
  const std::string completed = struct_completer(strict, relaxed).complete(relaxed.builder_.GetBufferPointer());
  if (!strict.Parse(completed.c_str())) fail(strict.error_);

  flatbuffers::Verifier verifier(strict.builder_.GetBufferPointer(), strict.builder_.GetSize());
  // The null argument skips the check for a file identifier.
  if (!verifier.VerifyBuffer<orvane::fbs::Calibration>(nullptr)) fail("the parsed calibration does not verify");
  auto calibration = std::make_unique<orvane::fbs::CalibrationT>();
  // UnPackTo copies the data into the object, so the result outlives both parsers and their
  // buffers.
  flatbuffers::GetRoot<orvane::fbs::Calibration>(strict.builder_.GetBufferPointer())->UnPackTo(calibration.get());
  return calibration;
}

float camera_roll(std::size_t index, const std::vector<std::unique_ptr<orvane::fbs::CameraConfigT>>& cameras) {
  // Each test guards the next: the index must be in the list, the entry set and its extrinsics
  // present before the angle is read.
  if (index < cameras.size() && cameras[index] && cameras[index]->extrinsics)
    return cameras[index]->extrinsics->orientation().roll();
  BOOST_LOG_TRIVIAL(error) << "Roll angle for camera not defined, using default 0 as value";
  return 0;
}

}  // namespace orvane::gui::backend
