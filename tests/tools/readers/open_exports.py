"""Opens an exported mesh file with independent readers and prints, for each, one line
"READER TRIANGLES XMIN YMIN ZMIN XMAX YMAX ZMAX": the triangle count and the bounds of the
triangles' corners as that reader sees them (glTF with its node transforms applied).
A reader that fails prints "READER failed: REASON". Exit status 77 when a reader's package is
missing, 0 otherwise."""
import sys

try:
    import numpy as np
    import meshio
    import open3d as o3d
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy
except ImportError as missing:
    print(f"missing reader package: {missing}")
    sys.exit(77)


def line(reader, triangles, points):
    low, high = points.min(axis=0), points.max(axis=0)
    print(reader, triangles, " ".join(f"{v:.9g}" for v in list(low) + list(high)))


def corners(polydata):
    """The triangle count and the corner points of a polydata's polygons."""
    cells = vtk_to_numpy(polydata.GetPolys().GetConnectivityArray())
    offsets = vtk_to_numpy(polydata.GetPolys().GetOffsetsArray())
    sizes = np.diff(offsets)
    if len(sizes) and not (sizes == 3).all():
        raise ValueError("not all polygons are triangles")
    points = vtk_to_numpy(polydata.GetPoints().GetData())
    return len(sizes), points[cells]


def read_vtk(path):
    extension = path.rsplit(".", 1)[-1].lower()
    if extension == "glb":
        reader = vtk.vtkGLTFReader()
        reader.SetFileName(path)
        reader.Update()
        blocks = reader.GetOutput()
        iterator = blocks.NewIterator()
        iterator.InitTraversal()
        count, gathered = 0, []
        while not iterator.IsDoneWithTraversal():
            triangles, points = corners(iterator.GetCurrentDataObject())
            count += triangles
            gathered.append(points)
            iterator.GoToNextItem()
        return count, np.concatenate(gathered)
    reader = {"ply": vtk.vtkPLYReader, "stl": vtk.vtkSTLReader, "obj": vtk.vtkOBJReader}[extension]()
    reader.SetFileName(path)
    reader.Update()
    return corners(reader.GetOutput())


def read_open3d(path):
    mesh = o3d.io.read_triangle_mesh(path)
    triangles = np.asarray(mesh.triangles)
    if len(triangles) == 0:
        raise ValueError("no triangles read")
    return len(triangles), np.asarray(mesh.vertices)[triangles.reshape(-1)]


def read_meshio(path):
    mesh = meshio.read(path)
    blocks = [block.data for block in mesh.cells if block.type == "triangle"]
    if len(blocks) != len(mesh.cells):
        raise ValueError("cells other than triangles")
    triangles = np.concatenate(blocks)
    return len(triangles), mesh.points[triangles.reshape(-1)]


def main():
    path = sys.argv[1]
    readers = [("vtk", read_vtk), ("open3d", read_open3d)]
    if not path.lower().endswith(".glb"):   # meshio reads no glTF
        readers.append(("meshio", read_meshio))
    for name, read in readers:
        try:
            triangles, points = read(path)
            line(name, triangles, np.asarray(points, dtype=np.float64))
        except Exception as failure:  # every reader's own error is reported, not raised
            print(f"{name} failed: {type(failure).__name__}: {failure}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
