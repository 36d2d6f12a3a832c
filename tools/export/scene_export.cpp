// Scene building for the mesh library: one node per mesh below the root, so that formats with
// groups name them, and one material per mesh with the level's colour. The library renders each
// file into memory; two of its habits are mended there. Its PLY names the face list
// "vertex_index" where most readers look for "vertex_indices", and it has no option for the name,
// so the header's line is rewritten. Its OBJ shares equal normals and positions across the whole
// file (fewer "vn" than "v"), which readers that keep one normal per vertex cannot take, again
// with no option: OBJ, a plain text of a few kinds of line, is written here with one normal per
// vertex.
#include "export/scene_export.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

#include <assimp/Exporter.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include "meshio/level_colours.h"
#include "meshio/mesh_names.h"

namespace meshexport {

namespace {

struct FormatChoice {
  const char* extension;
  const char* formatId;
  bool keepsMeshesApart;
};

constexpr FormatChoice kFormats[] = {
    {".ply", "plyb", false}, {".stl", "stlb", false}, {".obj", "obj", true}, {".glb", "glb2", true}};

// The PLY face list as the library writes it, and as it is renamed.
constexpr char kLibraryFaceList[] = "\nproperty list uchar int vertex_index\n";
constexpr char kFaceList[] = "\nproperty list uchar int vertex_indices\n";

}  // namespace

static const FormatChoice* choiceForPath(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const FormatChoice& choice : kFormats) {
    size_t length = std::strlen(choice.extension);
    if (lower.size() > length && lower.compare(lower.size() - length, length, choice.extension) == 0)
      return &choice;
  }
  return nullptr;
}

const char* FormatForPath(const std::string& path) {
  const FormatChoice* choice = choiceForPath(path);
  return choice != nullptr ? choice->formatId : nullptr;
}

bool KeepsMeshesApart(const char* formatId) {
  for (const FormatChoice& choice : kFormats)
    if (std::strcmp(choice.formatId, formatId) == 0) return choice.keepsMeshesApart;
  return false;
}

// The library's glTF writer always runs its vertex-joining step.
bool JoinsVertices(const char* formatId) { return std::strcmp(formatId, "glb2") == 0; }

std::vector<std::string> FilesOfExport(const char* formatId, const std::string& path) {
  if (std::strcmp(formatId, "obj") == 0) return {path, meshio::WithExtension(path, ".mtl")};
  return {path};
}

// A vertex of only degenerate triangles has no normal of its own; readers of glTF require unit
// normals, so it gets +z.
static aiVector3D normalAt(const meshio::IndexedMesh& mesh, size_t v) {
  const float* n = &mesh.normals[v * 3];
  if (n[0] == 0.0f && n[1] == 0.0f && n[2] == 0.0f) return aiVector3D(0.0f, 0.0f, 1.0f);
  return aiVector3D(n[0], n[1], n[2]);
}

// Fills one library mesh; false when memory runs out (what was allocated stays with aiMesh).
static bool fillMesh(const NamedMesh& named, aiMesh& out) {
  const meshio::IndexedMesh& mesh = *named.mesh;
  size_t vertexCount = mesh.positions.size() / 3;
  size_t faceCount = mesh.corners.size() / 3;
  out.mName = aiString(named.name);
  out.mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
  out.mMaterialIndex = 0;
  out.mVertices = new (std::nothrow) aiVector3D[vertexCount];
  out.mNormals = new (std::nothrow) aiVector3D[vertexCount];
  out.mFaces = new (std::nothrow) aiFace[faceCount];
  if (out.mVertices == nullptr || out.mNormals == nullptr || out.mFaces == nullptr) return false;
  out.mNumVertices = unsigned(vertexCount);
  for (size_t v = 0; v < vertexCount; ++v) {
    out.mVertices[v] = aiVector3D(mesh.positions[v * 3], mesh.positions[v * 3 + 1], mesh.positions[v * 3 + 2]);
    out.mNormals[v] = normalAt(mesh, v);
  }
  out.mNumFaces = unsigned(faceCount);
  for (size_t t = 0; t < faceCount; ++t) {
    aiFace& face = out.mFaces[t];
    face.mIndices = new (std::nothrow) unsigned[3];
    if (face.mIndices == nullptr) return false;
    face.mNumIndices = 3;
    std::copy_n(&mesh.corners[t * 3], 3, face.mIndices);
  }
  return true;
}

// Builds the whole scene; false when memory runs out. The scene owns all it holds.
static bool buildScene(const std::vector<NamedMesh>& meshes, aiScene& scene) {
  unsigned count = unsigned(meshes.size());
  scene.mRootNode = new (std::nothrow) aiNode("isomesh");
  scene.mMeshes = new (std::nothrow) aiMesh*[count]();
  scene.mMaterials = new (std::nothrow) aiMaterial*[count]();
  if (scene.mRootNode == nullptr || scene.mMeshes == nullptr || scene.mMaterials == nullptr) return false;
  scene.mRootNode->mChildren = new (std::nothrow) aiNode*[count]();
  if (scene.mRootNode->mChildren == nullptr) return false;
  for (unsigned m = 0; m < count; ++m) {
    aiMesh* mesh = new (std::nothrow) aiMesh;
    if (mesh == nullptr) return false;
    scene.mMeshes[m] = mesh;
    scene.mNumMeshes = m + 1;
    if (!fillMesh(meshes[m], *mesh)) return false;
    mesh->mMaterialIndex = m;

    aiMaterial* material = new (std::nothrow) aiMaterial;
    if (material == nullptr) return false;
    scene.mMaterials[m] = material;
    scene.mNumMaterials = m + 1;
    meshio::Colour colour = meshio::LevelColour(meshes[m].levelIndex);
    aiColor4D diffuse(colour.red, colour.green, colour.blue, 1.0f);
    aiString materialName(meshes[m].name);
    material->AddProperty(&materialName, AI_MATKEY_NAME);
    material->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
    material->AddProperty(&diffuse, 1, AI_MATKEY_BASE_COLOR);

    aiNode* node = new (std::nothrow) aiNode(meshes[m].name);
    if (node == nullptr) return false;
    scene.mRootNode->mChildren[m] = node;
    scene.mRootNode->mNumChildren = m + 1;
    node->mParent = scene.mRootNode;
    node->mMeshes = new (std::nothrow) unsigned[1];
    if (node->mMeshes == nullptr) return false;
    node->mMeshes[0] = m;
    node->mNumMeshes = 1;
  }
  return true;
}

// Appends the shortest text that reads back as value, and a separator.
static void appendNumber(std::string& text, float value, char separator) {
  char digits[32];
  std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, result.ptr);
  text += separator;
}

// A group or material name as one OBJ word: blanks would split it.
static std::string objWord(const std::string& name) {
  std::string word = name.empty() ? std::string("mesh") : name;
  for (char& c : word)
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  return word;
}

// OBJ with one "vn" per "v" (faces "a//a b//b c//c"), a group and a material per mesh, and its
// material file.
static void renderObj(const std::vector<NamedMesh>& meshes, const std::string& materialPath, std::string& obj,
                      std::string& mtl) {
  obj = "# isomesh-export\nmtllib " + meshio::FileName(materialPath) + "\n";
  mtl = "# isomesh-export\n";
  size_t vertexTotal = 0;
  for (const NamedMesh& named : meshes) {
    const meshio::IndexedMesh& mesh = *named.mesh;
    size_t vertexCount = mesh.positions.size() / 3;
    for (size_t v = 0; v < vertexCount; ++v) {
      obj += "v ";
      for (int q = 0; q < 3; ++q) appendNumber(obj, mesh.positions[v * 3 + size_t(q)], q == 2 ? '\n' : ' ');
    }
    for (size_t v = 0; v < vertexCount; ++v) {
      aiVector3D n = normalAt(mesh, v);
      obj += "vn ";
      appendNumber(obj, n.x, ' '), appendNumber(obj, n.y, ' '), appendNumber(obj, n.z, '\n');
    }
    std::string name = objWord(named.name);
    obj += "g " + name + "\nusemtl " + name + "\n";
    for (size_t corner = 0; corner < mesh.corners.size(); corner += 3) {
      obj += 'f';
      for (size_t c = 0; c < 3; ++c) {
        std::string index = std::to_string(vertexTotal + mesh.corners[corner + c] + 1);
        obj += ' ' + index + "//" + index;
      }
      obj += '\n';
    }
    vertexTotal += vertexCount;
    meshio::Colour colour = meshio::LevelColour(named.levelIndex);
    mtl += "newmtl " + name + "\nKd ";
    appendNumber(mtl, colour.red, ' '), appendNumber(mtl, colour.green, ' '), appendNumber(mtl, colour.blue, '\n');
    mtl += "illum 1\n";
  }
}

// The library's rendering of the scene into memory, handed to sink; 0, or 1 with the reason.
static int renderWithLibrary(const std::vector<NamedMesh>& meshes, const char* formatId, const std::string& path,
                             const FileSink& sink, std::string& failure) {
  aiScene* scene = new (std::nothrow) aiScene;
  if (scene == nullptr || !buildScene(meshes, *scene)) {
    delete scene;
    failure = path + ": not enough memory for the scene";
    return 1;
  }
  // glTF is y-up: the root node turns the surface's z-up frame into it, (x, y, z) to (x, z, -y),
  // so that viewers show z up while the vertices keep the mesh's own coordinates.
  if (std::strcmp(formatId, "glb2") == 0)
    scene->mRootNode->mTransformation = aiMatrix4x4(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1);
  Assimp::Exporter exporter;
  const aiExportDataBlob* blob = exporter.ExportToBlob(scene, formatId);
  delete scene;
  if (blob == nullptr) {
    failure = path + ": cannot be rendered: " + exporter.GetErrorString();
    return 1;
  }
  const char* bytes = static_cast<const char*>(blob->data);
  if (std::strcmp(formatId, "plyb") != 0) return sink(path, {{bytes, blob->size}}, failure);
  // The PLY header is text up to "end_header"; only its face list line changes, the body is
  // written from the library's own bytes.
  std::string_view text(bytes, blob->size);
  std::string_view::size_type headerEnd = text.find("\nend_header\n");
  std::string_view::size_type faceList = text.find(kLibraryFaceList);
  if (headerEnd == std::string_view::npos || faceList == std::string_view::npos || faceList > headerEnd) {
    failure = path + ": cannot be rendered: the library's PLY header has no face list";
    return 1;
  }
  size_t bodyStart = faceList + sizeof kLibraryFaceList - 1;
  return sink(path,
              {{bytes, faceList}, {kFaceList, sizeof kFaceList - 1}, {bytes + bodyStart, blob->size - bodyStart}},
              failure);
}

int ExportMeshes(const std::vector<NamedMesh>& meshes, const char* formatId, const std::string& path,
                 const FileSink& sink, std::string& failure) {
  std::vector<std::string> paths = FilesOfExport(formatId, path);
  if (std::strcmp(formatId, "obj") != 0) return renderWithLibrary(meshes, formatId, path, sink, failure);
  std::string obj, mtl;
  renderObj(meshes, paths[1], obj, mtl);
  if (int status = sink(paths[0], {{obj.data(), obj.size()}}, failure); status != 0) return status;
  return sink(paths[1], {{mtl.data(), mtl.size()}}, failure);
}

}  // namespace meshexport
